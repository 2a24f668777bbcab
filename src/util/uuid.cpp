#include "util/uuid.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quorvel::util {

UuidV7Generator::UuidV7Generator() {
  // 0 on the first call, 1 when already done; -1 only without any entropy source
  if (sodium_init() < 0) std::abort();
}

std::string UuidV7Generator::next(std::int64_t unix_ms) {
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  std::int64_t ms;
  std::uint16_t counter;
  {
    std::lock_guard lock(mutex_);
    if (unix_ms > last_ms_) {
      last_ms_ = unix_ms;
      // start low in the 12-bit space so many ids fit in one millisecond
      counter_ = static_cast<std::uint16_t>(b[6] & 0x01) << 8 | b[7];
    } else if (++counter_ > 0x0FFF) {
      // the counter ran out: borrow the next millisecond
      ++last_ms_;
      counter_ = 0;
    }
    ms = last_ms_;
    counter = counter_;
  }
  auto t = static_cast<std::uint64_t>(ms);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(t >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  std::string hex;
  hex.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace quorvel::util
