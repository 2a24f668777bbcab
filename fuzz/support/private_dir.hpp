#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::fuzz {

// A directory of this process's own for files a target writes (tmpfs when there is one: the
// preferences store flushes every write).
inline std::filesystem::path private_dir() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::is_directory("/dev/shm", ec)
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  auto dir = root / ("quorvel-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace quorvel::fuzz
