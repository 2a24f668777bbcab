#pragma once
// The active window on X11. With a window manager that answers EWMH, _NET_ACTIVE_WINDOW;
// without one, the input focus (or the window under the pointer) walked up to its top-level
// client. Title from _NET_WM_NAME, else WM_NAME (Latin-1 or compound text); application
// name from WM_CLASS, else the owning process (_NET_WM_PID, or the X-Resource extension).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sensors/window.hpp"

namespace quorvel::sensors {

class X11WindowProbe final : public WindowProbe {
 public:
  // `display`: the X display to use; nullopt means $DISPLAY. Connects on first use, and
  // again after the server went away.
  explicit X11WindowProbe(std::optional<std::string> display = std::nullopt);
  ~X11WindowProbe() override;
  X11WindowProbe(const X11WindowProbe&) = delete;
  X11WindowProbe& operator=(const X11WindowProbe&) = delete;

  std::optional<ActiveWindow> active_window() override;

  struct Session;  // the connection and its interned atoms

 private:
  std::optional<std::string> display_;
  std::mutex mutex_;
  std::unique_ptr<Session> session_;
};

// The command name of a local process (/proc/PID/comm), empty when unknown.
std::string process_name(std::uint32_t pid);

}  // namespace quorvel::sensors
