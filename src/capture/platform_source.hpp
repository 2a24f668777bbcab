#pragma once
// Chooses the screen source for the session the program runs in.
#include <memory>
#include <string>

#include "capture/source.hpp"

namespace quorvel::capture {

// A source for sessions where the program cannot take screenshots: every capture answers
// the operating-system error with the reason.
class UnavailableScreenSource final : public ScreenSource {
 public:
  explicit UnavailableScreenSource(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, CaptureError> capture_frames(bool, std::vector<MonitorFrame>&) override {
    return std::unexpected(CaptureError::os(reason_));
  }

 private:
  std::string reason_;
};

// What the session offers, from its environment.
struct SessionEnvironment {
  std::string display;          // DISPLAY
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string session_type;     // XDG_SESSION_TYPE
  static SessionEnvironment current();
};

inline constexpr const char* kWaylandUnsupported =
    "screen capture is not available in a Wayland session";
inline constexpr const char* kNoDisplay = "no X display to capture: DISPLAY is not set";

// X11 when the session is an X11 one; under Wayland (even with XWayland, which shows only
// X clients) and without a display, a source that says why it cannot capture.
std::unique_ptr<ScreenSource> make_screen_source(const SessionEnvironment& env);

}  // namespace quorvel::capture
