#pragma once
// The screen source of an X11 session: RandR 1.5 monitors, MIT-SHM grabs of the root
// window (a memfd segment, else a System V one, else plain GetImage), BGRX turned into RGBA.
// The connection and the shared segment are kept between captures (until the segment is
// released) and made again after the server goes away.
#include <memory>
#include <mutex>
#include <string>

#include "capture/source.hpp"

namespace quorvel::capture {

class X11ScreenSource final : public ScreenSource {
 public:
  // `display` as in DISPLAY (":0"); empty uses DISPLAY itself.
  explicit X11ScreenSource(std::string display = {});
  ~X11ScreenSource() override;
  X11ScreenSource(const X11ScreenSource&) = delete;
  X11ScreenSource& operator=(const X11ScreenSource&) = delete;

  std::expected<void, CaptureError> capture_frames(bool all_monitors,
                                                   std::vector<MonitorFrame>& frames) override;
  // Detaches the shared segment; the connection stays.
  void release_memory() override;

  // How the last grab read the pixels: "shm-memfd", "shm-sysv" or "get-image" (for tests
  // and the benchmark).
  std::string grab_method() const;

  struct Connection;

 private:
  std::expected<void, CaptureError> capture_locked(bool all_monitors,
                                                   std::vector<MonitorFrame>& frames);

  std::string display_;
  mutable std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace quorvel::capture
