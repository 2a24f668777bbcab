/*
 * Stands in for the shell hooks in tests by recording each call as a line of text, such as
 * "minimize_to_tray_changed true", in call order. Public fields let a test choose the login-item
 * state and make calls fail. The two preference hooks share `hook()`, which first runs
 * `during_hook` and then records the call. One mutex guards the recorded calls and the reading and
 * writing of `login_item` inside the methods.
 */
#pragma once
// A ShellHooks that records its calls and fails when told to.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/shell_hooks.hpp"

namespace quorvel::testing {

class FakeShellHooks final : public state::ShellHooks {
 public:
  state::ShellHookResult<void> set_start_on_login(bool enabled) override {
    std::lock_guard lock(mutex_);
    calls.push_back(std::string("set_start_on_login ") + (enabled ? "true" : "false"));
    // The call is recorded even when it fails, and a failed call leaves `login_item` as it was.
    if (fail_set_start_on_login) return std::unexpected(*fail_set_start_on_login);
    login_item = enabled ? state::LoginItemState::Enabled : state::LoginItemState::Disabled;
    return {};
  }
  state::LoginItemState start_on_login() override {
    std::lock_guard lock(mutex_);
    return login_item;
  }
  state::ShellHookResult<void> minimize_to_tray_changed(bool enabled) override {
    return hook(std::string("minimize_to_tray_changed ") + (enabled ? "true" : "false"));
  }
  state::ShellHookResult<void> hide_capture_notifications_changed(bool enabled) override {
    return hook(std::string("hide_capture_notifications_changed ") + (enabled ? "true" : "false"));
  }

  // Returns a copy, so a test can keep reading it while other threads go on calling.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return calls;
  }

  state::LoginItemState login_item = state::LoginItemState::Enabled;
  std::optional<state::ShellHookError> fail_set_start_on_login;
  // One switch for both preference hooks; a failing call is still recorded first.
  std::optional<state::ShellHookError> fail_hooks;
  std::function<void()> during_hook;  // runs inside the two preference hooks

 private:
  state::ShellHookResult<void> hook(std::string call) {
    // Runs before the lock is taken, so the callback may call `recorded()` or another hook without
    // deadlocking on the non-recursive mutex.
    if (during_hook) during_hook();
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
    if (fail_hooks) return std::unexpected(*fail_hooks);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls;
};

}  // namespace quorvel::testing
