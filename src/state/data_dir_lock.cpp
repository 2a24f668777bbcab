#include "state/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace quorvel::state {
namespace {

// The process id written by the holder; nullopt when the file names none.
std::optional<pid_t> read_holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc{} || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string_view DataDirLockError::code() const {
  return kind_ == Kind::Held ? "held" : "io";
}

std::string DataDirLockError::display() const {
  if (kind_ == Kind::Held) {
    if (holder_)
      return fmt::format("the data folder {} is in use by another Quorvel (process {})",
                         dir_.string(), *holder_);
    return fmt::format("the data folder {} is in use by another Quorvel", dir_.string());
  }
  return fmt::format("the data folder {} cannot be locked: {}", dir_.string(), detail_);
}

std::expected<DataDirLock, DataDirLockError> DataDirLock::acquire(
    const std::filesystem::path& dir) {
  using Kind = DataDirLockError::Kind;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(DataDirLockError(Kind::Io, dir, std::nullopt, ec.message()));
  const auto file = dir / kDataDirLockName;
  // Close-on-exec: a program the core starts (the browser opener) must not keep the lock.
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return std::unexpected(DataDirLockError(Kind::Io, dir, std::nullopt, std::strerror(errno)));
  // flock locks belong to the open file description, so a second acquire in this same
  // process is refused as well.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return std::unexpected(DataDirLockError(Kind::Held, dir, read_holder(fd.get())));
    return std::unexpected(DataDirLockError(Kind::Io, dir, std::nullopt, std::strerror(errno)));
  }
  // Ours now: name this process for whoever comes second (best effort, only a message).
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // without it the second front's message names no process; the lock itself holds
  }
  return DataDirLock(dir, std::move(fd));
}

}  // namespace quorvel::state
