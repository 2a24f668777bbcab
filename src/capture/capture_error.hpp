#pragma once
// What can go wrong while taking a screenshot and encoding it.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/kind_error.hpp"

namespace quorvel::capture {

enum class CaptureErrorKind : std::uint8_t {
  PermissionDenied,  // the system refused the capture
  NoMonitors,        // no active display
  Encoding,          // a frame, a size, a join or an encoder step failed
  OperatingSystem,   // any other failure of the screen source
};

// The message is the system's or the encoder's text; "no monitors" for NoMonitors.
class CaptureError : public KindError<CaptureError, CaptureErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::PermissionDenied, "permission_denied", "{}", ErrorCode::PermissionDenied},
      {Kind::NoMonitors, "no_monitors", "no monitors", ErrorCode::Internal},
      {Kind::Encoding, "encoding", "encode failed: {}", ErrorCode::Internal},
      {Kind::OperatingSystem, "os", "os error: {}", ErrorCode::Internal},
  };
  using KindError::KindError;

  static CaptureError permission_denied(std::string m) {
    return {Kind::PermissionDenied, std::move(m)};
  }
  static CaptureError no_monitors() { return {Kind::NoMonitors, "no monitors"}; }
  static CaptureError encoding(std::string m) { return {Kind::Encoding, std::move(m)}; }
  static CaptureError os(std::string m) { return {Kind::OperatingSystem, std::move(m)}; }
};

// A failure reported by the system, sorted by its own text: words of refusal ("denied",
// "not permitted", ...) in any letter case make it permission denied with
// "<context>: screen capture was refused", anything else is operating system with
// "<context> failed". The system's text is not kept. `context` is "list monitors" or
// "capture monitor".
CaptureError classify_system_error(std::string_view context, std::string_view system_text);

}  // namespace quorvel::capture
