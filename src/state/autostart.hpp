#pragma once
// Start on login on a Linux desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.quorvel.desktop.desktop) that starts the running program,
// the ShellHooks built on it, and the synchronisation at launch.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/shell_hooks.hpp"

namespace quorvel::state {

class PreferencesStore;

struct AutostartError {
  std::string message;
};

// The operating system's login item: enable, disable, ask.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, AutostartError> enable() = 0;
  virtual std::expected<void, AutostartError> disable() = 0;
  virtual std::expected<bool, AutostartError> is_enabled() = 0;
};

class XdgAutostart final : public Autostart {
 public:
  static constexpr std::string_view kEntryName = "com.quorvel.desktop.desktop";

  // `entry`: the autostart file; `program`: the executable the entry starts.
  XdgAutostart(std::filesystem::path entry, std::filesystem::path program);

  // The entry under $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) for `program`, or for
  // the running executable when none is given (a copy of the user's own); nullopt when
  // neither directory nor executable can be found.
  using EnvLookup = std::optional<std::string> (*)(const char* name);
  static std::optional<XdgAutostart> for_current_user(
      EnvLookup env, std::optional<std::filesystem::path> program = std::nullopt);

  std::expected<void, AutostartError> enable() override;
  std::expected<void, AutostartError> disable() override;
  // True when our entry exists and is not hidden.
  std::expected<bool, AutostartError> is_enabled() override;

  const std::filesystem::path& entry() const { return entry_; }
  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

// The entry's text for `program` (its Exec= line quoted as desktop entries require), or an
// error when the path cannot be written in one (a line break or a control character).
std::expected<std::string, AutostartError> desktop_entry_text(const std::filesystem::path& program);

// ShellHooks on an autostart facility; without one, start on login is not available.
class DesktopShellHooks final : public ShellHooks {
 public:
  explicit DesktopShellHooks(std::shared_ptr<Autostart> autostart)
      : autostart_(std::move(autostart)) {}
  ShellHookResult<void> set_start_on_login(bool enabled) override;
  LoginItemState start_on_login() override;
  ShellHookResult<void> minimize_to_tray_changed(bool) override { return {}; }
  ShellHookResult<void> hide_capture_notifications_changed(bool) override { return {}; }

 private:
  std::shared_ptr<Autostart> autostart_;
};

// At launch the preference wins: the login item is made to follow startOnLogin unless the
// operating system cannot tell its state. Runs on a worker thread; failures are logged.
void sync_start_on_login(PreferencesStore& preferences, ShellHooks& hooks);

}  // namespace quorvel::state
