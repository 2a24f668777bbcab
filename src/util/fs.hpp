#pragma once
// Durable small-file writes: the temporary file "<name>.<pid>.tmp" beside the target is
// written, flushed to disk, renamed over the target, and the directory is flushed so the
// rename itself survives a power cut.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvel::util {

// The temporary name used by atomic_write for `target`.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes `bytes` to `target` atomically with `mode` (e.g. 0600; the umask applies). The
// parent directory is created with its parents when missing; a target without a file name
// is refused with invalid_argument. On failure the
// temporary file is removed and the target is untouched.
std::error_code atomic_write(const std::filesystem::path& target, std::string_view bytes,
                             unsigned mode = 0644);

// fsync of a file descriptor's data, and of a directory's entries.
std::error_code full_flush(int fd);
std::error_code flush_directory(const std::filesystem::path& dir);

// A short, stable name for an I/O error, for log fields: "not_found", "permission_denied",
// "read_only", "no_space", "is_a_directory", "invalid_data", ... or "other".
std::string io_error_kind(std::error_code ec);

// Reads a whole small file; error when it cannot be read.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying on EINTR and short writes.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace quorvel::util
