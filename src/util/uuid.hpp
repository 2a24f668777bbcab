#pragma once
// Version 7 UUIDs: 48 bits of Unix milliseconds, then a counter that keeps ids made within
// one millisecond in order, then random bits.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel::util {

class UuidV7Generator {
 public:
  UuidV7Generator();
  // Text form, lower-case hex with hyphens.
  std::string next(std::int64_t unix_ms);

 private:
  std::mutex mutex_;
  std::int64_t last_ms_ = -1;
  std::uint16_t counter_ = 0;  // 12 bits in rand_a, then carries into the time
};

}  // namespace quorvel::util
