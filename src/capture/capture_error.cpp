/*
 * Sorts a failed capture into a refusal or an operating-system error by searching a lowercased
 * copy of the system's text for refusal phrases.
 */
#include "capture/capture_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvel::capture {

CaptureError classify_system_error(std::string_view context, std::string_view system_text) {
  static constexpr std::array<std::string_view, 6> kRefusals{
      "denied", "not permitted", "cancelled", "canceled", "not authorized", "access is denied"};
  std::string lower(system_text);
  // Each char goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Plain substring search, so "Operation not permitted" matches "not permitted".
  bool refused = std::ranges::any_of(
      kRefusals, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
  if (refused)
    return CaptureError::permission_denied(std::string(context) + ": screen capture was refused");
  return CaptureError::os(std::string(context) + " failed");
}

}  // namespace quorvel::capture
