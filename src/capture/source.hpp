#pragma once
// The screen source: the platform piece that lists the monitors and grabs their pixels.
#include <cstdint>
#include <expected>
#include <vector>

#include "capture/capture_error.hpp"

namespace quorvel::capture {

// One monitor's picture: 8-bit RGBA, rows top to bottom without padding
// (rgba.size() == width * height * 4).
struct MonitorFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // One frame per monitor in picture order: the primary first, then (when all monitors are
  // wanted) the others. `frames` is the caller's and is filled in place, so the buffers of
  // one capture are reused by the next.
  virtual std::expected<void, CaptureError> capture_frames(bool all_monitors,
                                                           std::vector<MonitorFrame>& frames) = 0;
  // Gives back what the source keeps between grabs beyond its connection; the next grab
  // makes it again.
  virtual void release_memory() {}
};

}  // namespace quorvel::capture
