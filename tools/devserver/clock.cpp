/*
 * Turns Unix milliseconds into UTC calendar text and back with day arithmetic alone. civil_from_ms
 * and days_from_civil map day counts to Gregorian dates and back, and the two formatters render
 * those dates. parse_iso_utc checks its result by converting the day count back to a date.
 * ServerClock adds an atomic offset to the system clock, so tests can shift the server's time
 * while other threads read it.
 */
#include "clock.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace devserver {

// The offset is loaded on each call, so a shift made by another thread shows in the next reading.
int64_t ServerClock::now_ms() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + offset_ms_.load();
}

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, millis;
};

// Howard Hinnant's days-from-civil and its inverse.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so 29 February is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil civil_from_ms(int64_t unix_ms) {
  // Floors instead of truncating before 1970: -1 ms gives day -1 and rest 86'399'999, which is
  // 1969-12-31T23:59:59.999Z.
  int64_t days = unix_ms / 86'400'000;
  int64_t rest = unix_ms % 86'400'000;
  if (rest < 0) {
    rest += 86'400'000;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  const auto r = static_cast<unsigned>(rest);
  return {y, m, d, r / 3'600'000, r / 60'000 % 60, r / 1000 % 60, r % 1000};
}

// Needs exactly n digits at pos; otherwise it returns false and leaves out untouched.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_iso_ms(int64_t unix_ms) {
  const Civil c = civil_from_ms(unix_ms);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.millis);
}

std::string format_http_date(int64_t unix_ms) {
  // Day 0, 1970-01-01, was a Thursday. For example 1'700'000'000'123 ms is day 19675, and 19675 %
  // 7 is 5, which gives Tue.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil_from_ms(unix_ms);
  int64_t days = unix_ms / 86'400'000 - (unix_ms % 86'400'000 < 0 ? 1 : 0);
  const auto weekday = static_cast<size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::optional<int64_t> parse_iso_utc(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  // The size check covers the fixed 19 characters and the Z, so s[19] may be read below.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  unsigned millis = 0;
  // Digits after the third are dropped, and a tenth digit refuses the text; fewer than three are
  // scaled, so .5 gives 500.
  if (s[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 3) millis = millis * 10 + static_cast<unsigned>(s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0 || count > 9) return std::nullopt;
    for (; count < 3; ++count) millis *= 10;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  // February allows 29 days in every year; the round trip below turns 2023-02-29 into 1 March and
  // so refuses it.
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(y, mo, d);
  const Civil back = civil_from_ms(days * 86'400'000);  // refuses 30 February and the like
  if (back.month != mo || back.day != d) return std::nullopt;
  return ((days * 24 + h) * 60 + mi) * 60'000 + int64_t{se} * 1000 + millis;
}

}  // namespace devserver
