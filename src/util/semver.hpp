#pragma once
// Lenient version reading: "v2.0" reads as 2.0.0, "2.1+build" as 2.1.0, "2.0.4-rc.1" keeps
// its pre-release; comparison by semantic-version precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare(const Version& a, const Version& b);
// Does `current` meet `minimum`? False when either does not read as a version.
bool meets_minimum(std::string_view current, std::string_view minimum);

}  // namespace quorvel::util
