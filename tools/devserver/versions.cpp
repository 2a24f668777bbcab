/*
 * Orders version strings by first trimming them and dropping a leading v and any +build part. It
 * then compares the dot-separated core numbers and finally the pre-release identifiers after the
 * first dash, in semantic-versioning order.
 */
#include "versions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Keeps empty parts: "1..2" gives {"1", "", "2"} and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Non-numeric text counts as 0, and overly long digit runs saturate at UINT64_MAX instead of
// wrapping.
uint64_t number(std::string_view s) {
  if (!numeric(s)) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (v > UINT64_MAX / 10 - 10) return UINT64_MAX;  // saturate absurdly long parts
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  auto normalise = [](std::string_view v) {
    v = trim(v);
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // The build part is cut before the dash search, so "1.0+build-5" has no pre-release.
    if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    return v;
  };
  a = normalise(a);
  b = normalise(b);
  const auto dash_a = a.find('-');
  const auto dash_b = b.find('-');
  const auto core_a = split(a.substr(0, dash_a), '.');
  const auto core_b = split(b.substr(0, dash_b), '.');
  // Missing parts count as 0, so "1.2" equals "1.2.0".
  for (size_t i = 0; i < std::max(core_a.size(), core_b.size()); ++i) {
    const uint64_t x = i < core_a.size() ? number(core_a[i]) : 0;
    const uint64_t y = i < core_b.size() ? number(core_b[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  const bool pre_a = dash_a != std::string_view::npos;
  const bool pre_b = dash_b != std::string_view::npos;
  // A release ranks above its pre-releases: "1.0.0-rc.1" < "1.0.0".
  if (!pre_a || !pre_b) return pre_a == pre_b ? 0 : (pre_a ? -1 : 1);
  const auto ids_a = split(a.substr(dash_a + 1), '.');
  const auto ids_b = split(b.substr(dash_b + 1), '.');
  // Numeric identifiers compare by value and sort below alphanumeric ones, which compare bytewise.
  for (size_t i = 0; i < std::min(ids_a.size(), ids_b.size()); ++i) {
    const bool na = numeric(ids_a[i]);
    const bool nb = numeric(ids_b[i]);
    if (na && nb) {
      if (number(ids_a[i]) != number(ids_b[i])) return number(ids_a[i]) < number(ids_b[i]) ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (ids_a[i] != ids_b[i]) {
      return ids_a[i] < ids_b[i] ? -1 : 1;
    }
  }
  if (ids_a.size() == ids_b.size()) return 0;
  // When every shared identifier is equal, the longer list wins: "1.0-alpha" < "1.0-alpha.1".
  return ids_a.size() < ids_b.size() ? -1 : 1;
}

}  // namespace devserver
