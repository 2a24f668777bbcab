#pragma once
// Input counting on X11: XInput2 raw events, read on a thread of its own ("quorvel-input-tap")
// over a dedicated XCB connection. Counts key releases and releases of buttons 1, 2 and 3,
// each only after its press was seen; never records which key or button.
#include <optional>
#include <string>

#include "sensors/input.hpp"

namespace quorvel::sensors {

class X11InputBackend final : public InputBackend {
 public:
  // `display`: the X display to use; nullopt means $DISPLAY.
  explicit X11InputBackend(std::optional<std::string> display = std::nullopt)
      : display_(std::move(display)) {}

  std::expected<std::unique_ptr<HookHandle>, InputError> start_hooks(
      std::shared_ptr<InputCounters> counters) override;

 private:
  std::optional<std::string> display_;
};

// The counting rule on its own, fed raw events in arrival order (used by the hook thread).
class RawEventCounter {
 public:
  void key_press(std::uint32_t keycode);
  void key_release(std::uint32_t keycode, InputCounters& counters);
  void button_press(std::uint32_t button);
  void button_release(std::uint32_t button, InputCounters& counters);

 private:
  // The server sends releases for keys that are not down (a chord's modifier released twice,
  // a synthetic key-up): a release counts only after its press.
  bool keys_down_[256] = {};
  bool buttons_down_[4] = {};
};

}  // namespace quorvel::sensors
