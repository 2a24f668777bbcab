#pragma once
// The idle time on X11: the screen-saver extension's counter of time since the last input.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sensors/idle.hpp"

namespace quorvel::sensors {

namespace x11 {
struct Connected;
}  // namespace x11

// Keeps one connection, opened on first use and opened again after the server went away.
class X11IdleProbe final : public IdleProbe {
 public:
  // `display`: the X display to use; nullopt means $DISPLAY.
  explicit X11IdleProbe(std::optional<std::string> display = std::nullopt);
  ~X11IdleProbe() override;
  X11IdleProbe(const X11IdleProbe&) = delete;
  X11IdleProbe& operator=(const X11IdleProbe&) = delete;

  std::optional<std::uint32_t> idle_seconds() override;
  // The same in milliseconds, as the server counts it.
  std::optional<std::uint32_t> idle_ms();

 private:
  std::optional<std::string> display_;
  std::mutex mutex_;  // one query at a time on the connection
  std::unique_ptr<x11::Connected> connection_;
};

}  // namespace quorvel::sensors
