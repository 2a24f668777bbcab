#pragma once
// What can go wrong while taking a screenshot and encoding it.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/error.hpp"

namespace quorvel::capture {

enum class CaptureErrorKind : std::uint8_t {
  PermissionDenied,  // the system refused the capture
  NoMonitors,        // no active display
  Encoding,          // a frame, a size, a join or an encoder step failed
  OperatingSystem,   // any other failure of the screen source
};

struct CaptureError {
  CaptureErrorKind kind;
  std::string message;

  static CaptureError permission_denied(std::string m) {
    return {CaptureErrorKind::PermissionDenied, std::move(m)};
  }
  static CaptureError no_monitors() { return {CaptureErrorKind::NoMonitors, "no monitors"}; }
  static CaptureError encoding(std::string m) { return {CaptureErrorKind::Encoding, std::move(m)}; }
  static CaptureError os(std::string m) {
    return {CaptureErrorKind::OperatingSystem, std::move(m)};
  }

  bool operator==(const CaptureError&) const = default;
};

// A failure reported by the system, sorted by its own text: words of refusal ("denied",
// "not permitted", ...) in any letter case make it permission denied with
// "<context>: screen capture was refused", anything else is operating system with
// "<context> failed". The system's text is not kept. `context` is "list monitors" or
// "capture monitor".
CaptureError classify_system_error(std::string_view context, std::string_view system_text);

// PERMISSION_DENIED with the text unchanged; INTERNAL "no monitors", "encode failed: ...",
// "os error: ...".
BridgeError to_bridge(const CaptureError& error);

}  // namespace quorvel::capture
