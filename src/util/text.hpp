#pragma once
// Text limits. Lengths count Unicode scalar values unless a name says bytes; a cut never
// splits a character and appends nothing.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::util {

// Number of scalar values in UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);
// The first `max_chars` scalar values.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);
// At most `max_bytes` bytes, cut at the last UTF-8 boundary at or below the limit.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// Unicode white space at both ends removed.
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}
// Any code point below 32 or from 127 to 159.
bool has_control(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Decodes the scalar value at byte `i` into `cp` and returns its length in bytes (an
// invalid byte reads as U+FFFD and has length 1).
std::size_t decode_scalar(std::string_view text, std::size_t i, char32_t& cp);
// Unicode White_Space.
bool is_white_space(char32_t cp);
// A code point below 32 or from 127 to 159.
inline bool is_control(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159);
}

}  // namespace quorvel::util
