#pragma once
// One core per data folder. Every front of the core (the window program, the headless
// bridge) takes this lock before it opens anything in the folder: a second core would run
// the queue's start-up sweep under the first one's feet. The lock is an flock on
// "<data>/instance.lock", so it goes away with the process however it ends; the file also
// names the holder's process id for the message a second front shows.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace quorvel::state {

inline constexpr std::string_view kDataDirLockName = "instance.lock";

class DataDirLockError {
 public:
  enum class Kind : std::uint8_t {
    Held,  // another process holds the lock
    Io,    // the folder or the lock file could not be made or opened
  };
  DataDirLockError(Kind kind, std::filesystem::path dir, std::optional<pid_t> holder = std::nullopt,
                   std::string detail = {})
      : kind_(kind), dir_(std::move(dir)), holder_(holder), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The holder's process id, when the lock file names it.
  std::optional<pid_t> holder() const { return holder_; }
  // "held", "io" (log fields).
  std::string_view code() const;
  // "the data folder <dir> is in use by another Quorvel (process 123)", "the data folder
  // <dir> cannot be locked: <reason>".
  std::string display() const;

 private:
  Kind kind_;
  std::filesystem::path dir_;
  std::optional<pid_t> holder_;
  std::string detail_;
};

class [[nodiscard]] DataDirLock {
 public:
  // Creates `dir` when missing and takes the lock without waiting. A second taker (in this
  // process or another) gets Held and changes nothing in the folder.
  [[nodiscard]] static std::expected<DataDirLock, DataDirLockError> acquire(
      const std::filesystem::path& dir);

  DataDirLock(DataDirLock&&) noexcept = default;
  DataDirLock& operator=(DataDirLock&&) noexcept = default;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() = default;  // closing the descriptor releases the lock

  const std::filesystem::path& dir() const { return dir_; }

 private:
  DataDirLock(std::filesystem::path dir, util::UniqueFd fd)
      : dir_(std::move(dir)), fd_(std::move(fd)) {}
  std::filesystem::path dir_;
  util::UniqueFd fd_;
};

}  // namespace quorvel::state
