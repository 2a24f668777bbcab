/*
 * Implements start on login with an XDG autostart desktop entry. desktop_entry_text builds the
 * entry's text with a quoted Exec line. XdgAutostart writes, removes and inspects that file, and
 * for_current_user picks its location from the environment. DesktopShellHooks maps Autostart
 * results onto shell-hook errors and login-item states. sync_start_on_login uses those hooks at
 * launch so that the login item follows the stored preference.
 */
#include "state/autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include "diag/logger.hpp"
#include "state/preferences.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace quorvel::state {
namespace {

// Warnings from the shell hooks use this target; the launch sync logs under kCoreTarget instead.
constexpr diag::Logger kLog{"quorvel_desktop_lib::state::preferences"};
constexpr std::string_view kCoreTarget = "quorvel_desktop_lib::core";

// Turns an I/O error into a message such as "write: <kind>", using the error's kind name rather
// than the path.
AutostartError io_failure(std::string_view what, std::error_code ec) {
  return AutostartError{std::string(what) + ": " + util::io_error_kind(ec)};
}

// The running executable, as the kernel knows it.
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The kernel link names the executable even when it was started through a relative path or a
  // symlink.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::string, AutostartError> desktop_entry_text(
    const std::filesystem::path& program) {
  const std::string& path = program.native();
  // A line break or other control character would end or corrupt the entry's line, so such paths
  // are refused before any text is built.
  if (!util::is_valid_utf8(path) || util::has_control(path))
    return std::unexpected(
        AutostartError{"the program path cannot be written in an autostart entry"});
  // Exec= takes the path as one quoted argument: inside the quotes ", `, $ and \ are escaped
  // with a backslash and % is doubled; then the value's own escaping doubles each backslash.
  std::string quoted = "\"";
  // For example, /a/$x becomes "/a/\\$x" in the file, 100% becomes 100%%, and a single backslash
  // becomes four.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvel\n"
         "Comment=Start Quorvel when you log in\n"
         "Exec=" +
         quoted +
         "\n"
         "Terminal=false\n";
}

XdgAutostart::XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

std::optional<XdgAutostart> XdgAutostart::for_current_user(
    EnvLookup env, std::optional<std::filesystem::path> program) {
  std::filesystem::path config;
  // XDG_CONFIG_HOME is honoured only when it is absolute; a relative value falls back to
  // HOME/.config, and HOME must be absolute too.
  if (auto v = env("XDG_CONFIG_HOME"); v && std::filesystem::path(*v).is_absolute()) {
    config = *v;
  } else if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  // Without a given program, the entry points at the running executable; when that cannot be
  // resolved, no autostart is offered.
  if (!program) program = current_executable();
  if (!program) return std::nullopt;
  return XdgAutostart(config / "autostart" / kEntryName, *program);
}

std::expected<void, AutostartError> XdgAutostart::enable() {
  // The text is built first, so an unusable program path fails with its own message.
  auto text = QUORVEL_TRY(desktop_entry_text(program_));
  if (auto ec = util::atomic_write(entry_, text, 0666))
    return std::unexpected(io_failure("write", ec));
  return {};
}

std::expected<void, AutostartError> XdgAutostart::disable() {
  // A missing entry is not an error, so disabling twice succeeds.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_failure("remove", {errno, std::generic_category()}));
  (void)util::flush_directory(entry_.parent_path());  // best effort: the entry is gone either way
  return {};
}

// A missing file means disabled. Any other read error, including a directory at the path, is
// returned and later reads as Undetermined.
std::expected<bool, AutostartError> XdgAutostart::is_enabled() {
  std::string text;
  if (auto ec = util::read_file(entry_, text)) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(io_failure("read", ec));
  }
  // "Hidden=true" in the entry's group means deleted, as the autostart rules say.
  bool in_entry_group = false;
  std::size_t start = 0;
  // The <= bound also visits a final line without a line end, and lets empty text produce a single
  // empty line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = util::trim(std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    // Any group header switches groups, so a Hidden=true under another group does not count.
    if (line.starts_with("["))
      in_entry_group = line == "[Desktop Entry]";
    else if (in_entry_group && line == "Hidden=true")
      return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An entry that exists and is not hidden counts as enabled, whatever else it contains.
  return true;
}

ShellHookResult<void> DesktopShellHooks::set_start_on_login(bool enabled) {
  // Without an autostart facility, the hook reports Unavailable and touches nothing.
  if (!autostart_) return std::unexpected(ShellHookError(ShellHookError::Kind::Unavailable));
  auto done = enabled ? autostart_->enable() : autostart_->disable();
  if (!done) {
    kLog.warn("could not change start on login",
              {{"error", done.error().message}, {"enabled", enabled}});
    // The caller receives Failed with the detail attached; the log records the same detail and the
    // requested state.
    return std::unexpected(ShellHookError(ShellHookError::Kind::Failed, done.error().message));
  }
  return {};
}

LoginItemState DesktopShellHooks::start_on_login() {
  if (!autostart_) return LoginItemState::Undetermined;
  auto enabled = autostart_->is_enabled();
  // An error while reading the state is reported as Undetermined rather than as a guess.
  if (!enabled) return LoginItemState::Undetermined;
  return *enabled ? LoginItemState::Enabled : LoginItemState::Disabled;
}

void sync_start_on_login(PreferencesStore& preferences, ShellHooks& hooks) {
  const bool wanted = preferences.get().start_on_login;
  const auto actual = hooks.start_on_login();
  // When the state cannot be read, changing it could undo the user's own choice, so nothing is
  // done.
  if (actual == LoginItemState::Undetermined) return;
  if ((actual == LoginItemState::Enabled) == wanted) return;
  // Only the bridge code is logged here, not the message.
  if (auto done = hooks.set_start_on_login(wanted); !done)
    kLog.at(diag::Level::Warn, kCoreTarget, "start on login not synced at launch",
            {{"code", code_name(done.error().bridge_code())}});
}

}  // namespace quorvel::state
