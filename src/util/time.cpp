/*
 * Reads the system clock as whole milliseconds or microseconds since 1970, clamped at zero. It
 * formats such counts as UTC timestamps by splitting off the fraction and converting the whole
 * seconds into a civil date and time with to_civil.
 */
#include "util/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quorvel::util {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
Civil to_civil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // C++ division truncates toward zero, so a negative count is floored by hand: -1 s gives days -1
  // and rem 86399, which is 23:59:59 on the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts the day count so the era starts on 0000-03-01; a year then runs from March to February
  // and the leap day falls last. 146097 is the number of days in a 400-year cycle.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

std::int64_t since_epoch(auto unit) {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto v = std::chrono::duration_cast<decltype(unit)>(t).count();
  return v < 0 ? 0 : static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t now_ms() {
  return since_epoch(std::chrono::milliseconds{});
}
std::int64_t now_us() {
  return since_epoch(std::chrono::microseconds{});
}

std::string format_utc_ms(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t frac = unix_ms % 1000;
  // The fraction is floored the same way: -1 ms gives secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  Civil c = to_civil(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, frac);
}

std::string format_utc_us(std::int64_t unix_us) {
  std::int64_t secs = unix_us / 1'000'000;
  std::int64_t frac = unix_us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  Civil c = to_civil(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, frac);
}

}  // namespace quorvel::util
