#include "engine/ports.hpp"

namespace quorvel::engine {
namespace {
constexpr std::string_view kQueueUnavailable =
    "the capture queue could not be opened; restart the app";
}

BridgeError to_bridge_error(const CaptureError& error) {
  switch (error.kind) {
    case CaptureErrorKind::PermissionDenied:
      return BridgeError(ErrorCode::PermissionDenied, error.message);
    case CaptureErrorKind::NoMonitors:
      return BridgeError(ErrorCode::Internal, "no monitors");
    case CaptureErrorKind::Encoding:
      return BridgeError(ErrorCode::Internal, "encode failed: " + error.message);
    case CaptureErrorKind::Os:
      break;
  }
  return BridgeError(ErrorCode::Internal, "os error: " + error.message);
}

BridgeResult<CaptureSummary> UnavailableCaptureSink::insert(NewCapture) {
  return bridge_error(ErrorCode::Internal, kQueueUnavailable);
}

BridgeResult<QueueStatus> UnavailableCaptureSink::status(std::string_view) {
  return bridge_error(ErrorCode::Internal, kQueueUnavailable);
}

std::expected<CapturedImages, CaptureError> UnavailableScreenCapturer::capture(bool, bool) {
  return std::unexpected(
      CaptureError{CaptureErrorKind::Os, "screen capture is not available in this build"});
}

std::expected<void, InputError> UnsupportedInputCounter::start() {
  return std::unexpected(
      InputError{InputErrorKind::Unsupported, "input counting is not available in this build"});
}

PermissionsReport ReadyPermissionsProbe::report() {
  PermissionsReport r;
  r.platform = "LINUX";
  r.ready = true;
  return r;
}

}  // namespace quorvel::engine
