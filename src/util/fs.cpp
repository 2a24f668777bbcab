/*
 * Wraps POSIX file calls for durable writes and whole-file reads, reporting failures as error
 * codes built from errno. atomic_write ties the pieces together: it creates the parent
 * directories, writes a pid-named temporary file with write_all, flushes it with full_flush,
 * renames it over the target and flushes the directory. UniqueFd closes each descriptor as it
 * leaves scope, and io_error_kind turns a code into a short name for logs.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::util {
namespace {
std::error_code last_error() {
  return {errno, std::generic_category()};
}
}  // namespace

void UniqueFd::reset(int fd) {
  // Only a valid descriptor is closed, so resetting an empty holder does nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A short write loops on the rest: 10 bytes with 4 written leaves 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code flush_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  return full_flush(fd.get());
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // With pid 42 a target named "id" gets "id.42.tmp", so two processes writing one target do not
  // share a temporary file.
  auto name = target.filename().string() + "." + std::to_string(::getpid()) + ".tmp";
  return target.parent_path() / name;
}

std::error_code atomic_write(const std::filesystem::path& target, std::string_view bytes,
                             unsigned mode) {
  if (!target.has_filename()) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec;
  }
  const auto tmp = temp_path_for(target);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return last_error();
    ec = write_all(fd.get(), bytes);
    if (!ec) ec = full_flush(fd.get());
  }
  // The rename comes only after the data is flushed, so the target holds either its old or its new
  // contents.
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  auto dir = target.parent_path();
  // A bare file name has an empty parent, which means the current directory.
  return flush_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

std::string io_error_kind(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return "other";
  switch (ec.value()) {
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "permission_denied";
    case EEXIST:
      return "already_exists";
    case EROFS:
      return "read_only";
    case ENOSPC:
    case EDQUOT:
      return "no_space";
    case EISDIR:
      return "is_a_directory";
    case ENOTDIR:
      return "not_a_directory";
    case EINVAL:
      return "invalid_input";
    case EILSEQ:
      return "invalid_data";
    case EINTR:
      return "interrupted";
    case EIO:
      return "io";
    case ENAMETOOLONG:
      return "name_too_long";
    case EMFILE:
    case ENFILE:
      return "too_many_open_files";
    default:
      return "other";
  }
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  // The output is cleared only once the file opens; a failed read leaves the bytes read so far.
  out.clear();
  struct stat st {};
  // The size only reserves room; a size of 0 skips that and the loop still reads until read
  // returns 0.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorvel::util
