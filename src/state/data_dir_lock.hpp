#pragma once
// One front of the core per data folder: the program and the headless bridge take this lock
// before they open anything in the folder, and a second front stops with a clear error
// instead of sweeping the queue under the first one's feet. The kernel drops the lock when
// the process ends, however it ends.
#include <expected>
#include <filesystem>
#include <string>

#include "util/fs.hpp"

namespace quorvel::state {

struct DataDirLockError {
  enum class Kind { Held, Io } kind;
  std::string message;
};

class DataDirLock {
 public:
  static constexpr const char* kFileName = "quorvel.lock";
  // Creates the folder when needed and takes the lock without waiting.
  static std::expected<DataDirLock, DataDirLockError> acquire(
      const std::filesystem::path& data_dir);

 private:
  explicit DataDirLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

}  // namespace quorvel::state
