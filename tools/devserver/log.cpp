#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace devserver::log {

void write(std::string_view level, std::string_view text) {
  static std::mutex mutex;
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string line =
      fmt::format("{}.{:03d} {} {}\n", ms / 1000, static_cast<int>(ms % 1000), level, text);
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace devserver::log
