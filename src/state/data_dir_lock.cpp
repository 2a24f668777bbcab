#include "state/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <cstring>

namespace quorvel::state {

std::expected<DataDirLock, DataDirLockError> DataDirLock::acquire(
    const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected(
        DataDirLockError{DataDirLockError::Kind::Io, data_dir.string() + ": " + ec.message()});
  const auto file = data_dir / kFileName;
  util::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return std::unexpected(
        DataDirLockError{DataDirLockError::Kind::Io, file.string() + ": " + std::strerror(errno)});
  int rc;
  do rc = flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(DataDirLockError{
          DataDirLockError::Kind::Held,
          "the data folder is in use by another Quorvel process: " + data_dir.string()});
    return std::unexpected(
        DataDirLockError{DataDirLockError::Kind::Io, file.string() + ": " + std::strerror(errno)});
  }
  return DataDirLock(std::move(fd));
}

}  // namespace quorvel::state
