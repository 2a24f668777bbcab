#pragma once
// ShellHooks: what the preferences need from the desktop shell. Start on login is kept in
// step with the operating system's login item; the other two preferences are announced to
// the shell, which has nothing to do for them today.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/kind_error.hpp"
#include "util/result.hpp"

namespace quorvel::state {

enum class LoginItemState : std::uint8_t { Enabled, Disabled, Undetermined };

// A shell hook's failure: the kind and the underlying text (the login item's own error; may
// be empty).
enum class ShellHookErrorKind : std::uint8_t { Unavailable, Failed };

// The display text is what the preferences answer with when the login item could not follow
// them. Across the bridge (and in log fields that carry a bridge code) every hook failure is
// INTERNAL.
class ShellHookError : public KindError<ShellHookError, ShellHookErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Unavailable, "unavailable", "start on login is not available", ErrorCode::Internal},
      {Kind::Failed, "failed", "could not change start on login", ErrorCode::Internal},
  };
  using KindError::KindError;
};

template <class T>
using ShellHookResult = util::Result<T, ShellHookError>;

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Registers or removes the login item. May block: called from worker threads only.
  virtual ShellHookResult<void> set_start_on_login(bool enabled) = 0;
  // Asks the operating system; Undetermined when it cannot tell.
  virtual LoginItemState start_on_login() = 0;
  virtual ShellHookResult<void> minimize_to_tray_changed(bool enabled) = 0;
  virtual ShellHookResult<void> hide_capture_notifications_changed(bool enabled) = 0;
};

// A core without a desktop shell (the headless bridge): it never registers itself to start at
// login, so the preference is kept but no login item is written, and there is no tray.
class HeadlessShellHooks final : public ShellHooks {
 public:
  ShellHookResult<void> set_start_on_login(bool) override { return {}; }
  LoginItemState start_on_login() override { return LoginItemState::Undetermined; }
  ShellHookResult<void> minimize_to_tray_changed(bool) override { return {}; }
  ShellHookResult<void> hide_capture_notifications_changed(bool) override { return {}; }
};

}  // namespace quorvel::state
