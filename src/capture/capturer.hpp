#pragma once
// The engine's port for screenshots: one capture of the primary or of every monitor, as the
// three encoded pictures. CapturePipeline (screen.hpp) is the real one.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "capture/capture_error.hpp"

namespace quorvel::capture {

// The three encoded pictures of one screenshot.
struct CapturedImages {
  std::vector<std::uint8_t> original;
  std::vector<std::uint8_t> thumb;
  std::vector<std::uint8_t> tooltip;
  std::string content_type = "image/webp";
  std::uint32_t monitor_count = 0;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual std::expected<CapturedImages, CaptureError> capture(bool all_monitors, bool blur) = 0;
  // Gives back what is kept from one capture for the next (frames, pictures, a segment
  // shared with the display server); the next capture makes it again.
  virtual void release_memory() {}
};

}  // namespace quorvel::capture
