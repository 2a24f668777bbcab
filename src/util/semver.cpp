/*
 * Parses version text into major, minor and patch numbers plus pre-release identifiers, and orders
 * two versions by semantic-version precedence; meets_minimum parses both sides and compares them.
 * parse_version trims the text, drops a leading v and any build suffix after '+', and splits off
 * the pre-release at the first '-'. It then accepts one to three numeric core parts, leaving any
 * missing ones at zero.
 */
#include "util/semver.hpp"

#include <charconv>

#include "util/text.hpp"

namespace quorvel::util {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  // Leading zeros are refused, so "01" is not a number but "0" is; from_chars fails once the value
  // passes 2^64 - 1.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one part, and empty parts are kept: "1..2" gives three parts, and the
// empty middle one later fails numeric().
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s = s.substr(at + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  // Only the first '-' splits, so later hyphens belong to the pre-release: "1.0-a-b" keeps "a-b"
  // as one identifier.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.empty() || core.size() > 3) return std::nullopt;
  Version v;
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < core.size(); ++i) {
    auto n = numeric(core[i]);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return std::nullopt;
      }
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // a release ranks above its pre-releases
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Numeric identifiers without leading zeros compare by length first and then by text, which
      // matches numeric order: "9" < "10" because size 1 < 2.
      auto c = x.size() <=> y.size();
      if (c == 0) c = x <=> y;
      if (c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-rc < 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

bool meets_minimum(std::string_view current, std::string_view minimum) {
  auto c = parse_version(current);
  auto m = parse_version(minimum);
  if (!c || !m) return false;
  return compare(*c, *m) >= 0;
}

}  // namespace quorvel::util
