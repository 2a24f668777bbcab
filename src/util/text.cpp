/*
 * Walks UTF-8 text one scalar value at a time through decode(), which every public function here
 * relies on. decode() reads the sequence length from the lead byte and folds in the continuation
 * bits. A bad lead byte, a truncated sequence or a missing continuation byte becomes U+FFFD with
 * length 1, so every scan always advances. Counting, cutting, trimming, control checks and
 * validation are built on that one step.
 */
#include "util/text.hpp"

#include <cstdint>

namespace quorvel::util {
namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes one scalar value at `i`; returns its length (1 for an invalid byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4.
  // A stray continuation byte, or a byte of 0xF8 and above, gives 0 and is refused.
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(cc)) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool is_unicode_space(char32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode(text, i, cp);
    ++n;
  }
  return n;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) {
    char32_t cp;
    i += decode(text, i, cp);
  }
  return text.substr(0, i);
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t len = decode(text, start, cp);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && is_continuation(static_cast<unsigned char>(text[b]))) --b;
    char32_t cp;
    decode(text, b, cp);
    if (!is_unicode_space(cp)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode(text, i, cp);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
  }
  return false;
}

std::size_t decode_scalar(std::string_view text, std::size_t i, char32_t& cp) {
  return decode(text, i, cp);
}

bool is_white_space(char32_t cp) {
  return is_unicode_space(cp);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = decode(text, i, cp);
    // decode() answers U+FFFD both for a bad byte and for a real encoded U+FFFD, which starts with
    // 0xEF; any other lead byte that gives U+FFFD was invalid.
    if (cp == 0xFFFD && static_cast<unsigned char>(text[i]) != 0xEF) return false;
    // Refuses overlong forms, which decode() accepts: a 2-byte form must encode 0x80 or more, a
    // 3-byte form 0x800 or more, and a 4-byte form 0x10000 to 0x10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace quorvel::util
