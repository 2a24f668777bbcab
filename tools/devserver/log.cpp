/*
 * Formats one log line with a UTC timestamp and writes it whole to standard error.
 */
#include "log.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace devserver::log {

void write(std::string_view level, std::string_view text) {
  // Formatting happens outside the lock, which covers only the write and flush, so lines from
  // different threads do not interleave.
  static std::mutex mutex;
  // The core's form: UTC text with microseconds, the level padded to five, the target.
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const time_t secs = static_cast<time_t>(us / 1'000'000);
  std::tm t{};
  gmtime_r(&secs, &t);
  // The level is right-aligned to five characters, so "INFO" becomes " INFO".
  const std::string line = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} quorvel_devserver: {}\n", t.tm_year + 1900,
      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, us % 1'000'000, level, text);
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace devserver::log
