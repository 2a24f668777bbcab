#pragma once
// Moments are signed 64-bit Unix milliseconds, saturated, 0 before 1970.
#include <cstdint>
#include <string>

namespace quorvel::util {

std::int64_t now_ms();  // system clock
std::int64_t now_us();  // system clock, for log lines

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (the wire form of a moment)
std::string format_utc_ms(std::int64_t unix_ms);
// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (log lines)
std::string format_utc_us(std::int64_t unix_us);

}  // namespace quorvel::util
