#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// The server's notion of now: the system clock plus an offset that tests may shift.
class ServerClock {
 public:
  int64_t now_ms() const;
  int64_t offset_ms() const { return offset_ms_.load(); }
  void set_offset_ms(int64_t offset) { offset_ms_.store(offset); }
  void advance_ms(int64_t delta) { offset_ms_.fetch_add(delta); }

 private:
  std::atomic<int64_t> offset_ms_{0};
};

// UTC text YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string format_iso_ms(int64_t unix_ms);
// IMF-fixdate for the Date header.
std::string format_http_date(int64_t unix_ms);
// Parses YYYY-MM-DDTHH:MM:SS[.fraction]Z (UTC only); the fraction is cut to milliseconds.
std::optional<int64_t> parse_iso_utc(std::string_view text);

}  // namespace devserver
