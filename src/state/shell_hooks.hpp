#pragma once
// ShellHooks: what the preferences need from the desktop shell. Start on login is kept in
// step with the operating system's login item; the other two preferences are announced to
// the shell, which has nothing to do for them today.
#include <cstdint>

#include "bridge/error.hpp"

namespace quorvel::state {

enum class LoginItemState : std::uint8_t { Enabled, Disabled, Undetermined };

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Registers or removes the login item. May block: called from worker threads only.
  virtual BridgeResult<void> set_start_on_login(bool enabled) = 0;
  // Asks the operating system; Undetermined when it cannot tell.
  virtual LoginItemState start_on_login() = 0;
  virtual BridgeResult<void> minimize_to_tray_changed(bool enabled) = 0;
  virtual BridgeResult<void> hide_capture_notifications_changed(bool enabled) = 0;
};

// A core without a desktop shell (the headless bridge): it never registers itself to start at
// login, so the preference is kept but no login item is written, and there is no tray.
class HeadlessShellHooks final : public ShellHooks {
 public:
  BridgeResult<void> set_start_on_login(bool) override { return {}; }
  LoginItemState start_on_login() override { return LoginItemState::Undetermined; }
  BridgeResult<void> minimize_to_tray_changed(bool) override { return {}; }
  BridgeResult<void> hide_capture_notifications_changed(bool) override { return {}; }
};

}  // namespace quorvel::state
