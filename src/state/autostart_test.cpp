/*
 * Tests the autostart pieces. Entry text is checked through its Exec line; XdgAutostart is
 * exercised against real files in temporary directories; DesktopShellHooks is checked for missing
 * and failing facilities; and sync_start_on_login runs against a real PreferencesStore.
 * Environment lookups are plain functions that return fixed values, so the location rules are
 * tested without touching the process environment.
 */
#include "state/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "state/preferences.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace quorvel::state {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Returns the Exec line without its line end, or empty when there is none. The search includes the
// preceding line break, so a key that merely ends in "Exec=" cannot match.
std::string exec_line(const std::string& text) {
  auto at = text.find("\nExec=");
  return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(DesktopEntry, ExecQuotesThePathAsDesktopEntriesRequire) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // The raw strings show the bytes as written in the file: $, ` and " get two backslashes, % is
  // doubled, and a backslash becomes four.
  const Case cases[] = {
      {"/opt/quorvel/quorvel", R"(Exec="/opt/quorvel/quorvel")"},
      {"/home/ana/My Apps/quorvel", R"(Exec="/home/ana/My Apps/quorvel")"},
      {"/a/$HOME/`x`/\"q\"", R"(Exec="/a/\\$HOME/\\`x\\`/\\"q\\"")"},
      {"/a/100%/b\\c", R"(Exec="/a/100%%/b\\\\c")"},
  };
  for (const auto& c : cases) {
    auto text = desktop_entry_text(c.program);
    ASSERT_TRUE(text.has_value()) << c.program;
    EXPECT_EQ(exec_line(*text), c.exec);
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Quorvel\n"));
  }
  // A line break and invalid UTF-8 are both rejected before any text is produced.
  EXPECT_FALSE(desktop_entry_text("/a/line\nbreak").has_value());
  EXPECT_FALSE(desktop_entry_text("/a/\xff").has_value());
}

TEST(XdgAutostart, EnableAskDisable) {
  testing::TempDir dir;
  // The autostart directory does not exist yet; enable still succeeds, so the write creates it.
  XdgAutostart autostart(dir / "autostart/com.quorvel.desktop.desktop", "/opt/quorvel/quorvel");
  // A missing entry reads as disabled rather than as an error.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
  std::string text;
  ASSERT_FALSE(util::read_file(autostart.entry(), text));
  EXPECT_EQ(exec_line(text), R"(Exec="/opt/quorvel/quorvel")");
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(fs::exists(autostart.entry()));
  EXPECT_TRUE(autostart.disable().has_value());  // already gone
  // An entry the user hid counts as disabled.
  std::ofstream(autostart.entry()) << "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n";
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(DesktopShellHooks, FailuresAreInternalErrorsAndUndeterminedStates) {
  // A null facility makes the hook unavailable for both setting and asking.
  DesktopShellHooks missing(nullptr);
  auto r = missing.set_start_on_login(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ShellHookError(ShellHookError::Kind::Unavailable));
  EXPECT_EQ(r.error().display(), "start on login is not available");
  EXPECT_EQ(missing.start_on_login(), LoginItemState::Undetermined);

  testing::TempDir dir;
  // A file where the autostart directory should be makes the write fail, and makes reading the
  // entry fail with an error other than "missing".
  std::ofstream(dir / "autostart") << "a file where the directory should be";
  DesktopShellHooks blocked(std::make_shared<XdgAutostart>(
      dir / "autostart/com.quorvel.desktop.desktop", "/opt/quorvel/quorvel"));
  LogCapture logs;
  r = blocked.set_start_on_login(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ShellHookError::Kind::Failed);
  // The displayed text is fixed; the underlying reason appears only in the log's error field.
  EXPECT_EQ(r.error().display(), "could not change start on login");
  auto warnings = logs.with_message("could not change start on login");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorvel_desktop_lib::state::preferences");
  EXPECT_EQ(warnings[0].field("enabled"), "true");
  EXPECT_FALSE(warnings[0].field("error").empty());
  EXPECT_EQ(blocked.start_on_login(), LoginItemState::Undetermined);  // cannot read below a file
}

// At launch the preference wins over the login item, unless the item's state is unknown.
TEST(StartOnLoginSync, ThePreferenceWinsAtLaunch) {
  struct Case {
    const char* name;
    const char* preferences;  // file content, nullptr: no file
    // Present means the entry is created through enable before the sync runs.
    enum { Absent, Present } entry;
    bool entry_after;
  };
  // The first case has no preferences file, so it relies on startOnLogin being true by default.
  const Case cases[] = {
      {"wanted and missing: created", nullptr, Case::Absent, true},
      {"unwanted and present: removed", R"({"startOnLogin": false})", Case::Present, false},
      {"wanted and present: kept", R"({"startOnLogin": true})", Case::Present, true},
      {"unwanted and missing: nothing", R"({"startOnLogin": false})", Case::Absent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto autostart =
        std::make_shared<XdgAutostart>(dir / "autostart/q.desktop", "/opt/quorvel/quorvel");
    if (c.entry == Case::Present) {
      ASSERT_TRUE(autostart->enable().has_value());
    }
    auto hooks = std::make_shared<DesktopShellHooks>(autostart);
    if (c.preferences) std::ofstream(dir / "preferences.json") << c.preferences;
    PreferencesStore store(dir / "preferences.json", hooks, nullptr);
    LogCapture logs;
    sync_start_on_login(store, *hooks);
    EXPECT_EQ(fs::exists(autostart->entry()), c.entry_after);
    // A successful sync, or one with nothing to do, logs nothing.
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST(StartOnLoginSync, UndeterminedStateChangesNothingAndFailuresAreLogged) {
  testing::TempDir dir;
  auto unreadable = std::make_shared<XdgAutostart>(dir / "entry.desktop", "/opt/quorvel/quorvel");
  // A directory at the entry's path makes reading fail with an error other than "missing", so the
  // state is Undetermined.
  fs::create_directories(unreadable->entry());  // the state cannot be read
  auto hooks = std::make_shared<DesktopShellHooks>(unreadable);
  PreferencesStore store(dir / "preferences.json", hooks, nullptr);  // startOnLogin true
  {
    LogCapture logs;
    sync_start_on_login(store, *hooks);
    EXPECT_TRUE(fs::is_directory(unreadable->entry()));
    EXPECT_TRUE(logs.events().empty());
  }

  // The item can be asked about but not created.
  struct CannotEnable final : Autostart {
    std::expected<void, AutostartError> enable() override {
      return std::unexpected(AutostartError{"denied"});
    }
    std::expected<void, AutostartError> disable() override { return {}; }
    std::expected<bool, AutostartError> is_enabled() override { return false; }
  };
  DesktopShellHooks failing(std::make_shared<CannotEnable>());
  LogCapture logs;
  sync_start_on_login(store, failing);
  auto warnings = logs.with_message("start on login not synced at launch");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorvel_desktop_lib::core");
  // The Failed hook error is logged by its bridge code name.
  EXPECT_EQ(warnings[0].field("code"), "INTERNAL");
}

// The environment fakes stand in for a lookup function, which must be a plain function pointer, so
// captureless functions are used rather than capturing lambdas.
std::optional<std::string> env_with_config(const char* name) {
  if (std::string_view(name) == "XDG_CONFIG_HOME") return "/tmp/cfg";
  if (std::string_view(name) == "HOME") return "/home/ana";
  return std::nullopt;
}
std::optional<std::string> env_with_relative_config(const char* name) {
  if (std::string_view(name) == "XDG_CONFIG_HOME") return "cfg";
  if (std::string_view(name) == "HOME") return "/home/ana";
  return std::nullopt;
}
std::optional<std::string> env_without_home(const char*) {
  return std::nullopt;
}

TEST(XdgAutostart, EntryLivesInTheUsersAutostartDirectory) {
  auto a = XdgAutostart::for_current_user(env_with_config);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->entry(), fs::path("/tmp/cfg/autostart/com.quorvel.desktop.desktop"));
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
  auto b = XdgAutostart::for_current_user(env_with_relative_config);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->entry(), fs::path("/home/ana/.config/autostart/com.quorvel.desktop.desktop"));
  // With neither variable set, no entry location exists, so nothing is returned.
  EXPECT_FALSE(XdgAutostart::for_current_user(env_without_home).has_value());
}

// The system's package is started through its launcher, not from the folder the program is in.
TEST(XdgAutostart, EntryStartsTheLauncherItIsGiven) {
  testing::TempDir dir;
  // The given launcher is used as the program instead of the running executable.
  auto a = XdgAutostart::for_current_user(env_with_config, fs::path("/usr/bin/quorvel"));
  ASSERT_TRUE(a.has_value());
  XdgAutostart entry(dir / "autostart" / XdgAutostart::kEntryName, a->program());
  ASSERT_TRUE(entry.enable().has_value());
  std::string text;
  ASSERT_FALSE(util::read_file(entry.entry(), text));
  EXPECT_EQ(exec_line(text), R"(Exec="/usr/bin/quorvel")");
}

}  // namespace
}  // namespace quorvel::state
