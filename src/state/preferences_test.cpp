/*
 * Tests load_preferences and PreferencesStore. Loading repairs a damaged or partly invalid file in
 * memory only, logs at most one warning, and never writes the file. An update checks the patch
 * before touching anything, sets the login item before saving and puts it back if the save fails.
 * It then writes the whole record and runs the other hooks outside the store's lock, where their
 * failures only warn. Last, it announces the new record through the EventSink. Fixture wires a
 * temporary directory, fake hooks and a recording delivery into one store, so each test can
 * inspect the file, the hook calls and the announcements.
 */
#include "state/preferences.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "state/autostart.hpp"
#include "testing/fake_shell_hooks.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_delivery.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace quorvel::state {
namespace {

namespace fs = std::filesystem;
using testing::FakeShellHooks;
using testing::LogCapture;

// Creates the parent directories first, so a test can place a file where none exist yet; binary
// mode keeps bytes such as a lone \xff exactly as given.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// util::read_file is expected to return a falsy value on success, so any truthy return fails the
// current test; the text read so far is returned either way.
std::string read(const fs::path& p) {
  std::string text;
  EXPECT_FALSE(util::read_file(p, text)) << p;
  return text;
}

// A patch that fails to decode fails the current test, and the empty patch returned lets the rest
// of the test run.
PreferencesPatch patch_of(const char* json_text) {
  auto patch = json::decode<PreferencesPatch>(json::Json::parse(json_text));
  EXPECT_TRUE(patch.has_value()) << json_text;
  return patch.value_or(PreferencesPatch{});
}

// The file sits under a "config" directory that does not exist yet, so tests can see whether
// loading or saving created it. Members are built in declaration order, so store receives the
// hooks and events built above it.
struct Fixture {
  testing::TempDir dir;
  fs::path file = dir / "config/preferences.json";
  std::shared_ptr<FakeShellHooks> hooks = std::make_shared<FakeShellHooks>();
  std::shared_ptr<testing::RecordingDelivery> delivered =
      std::make_shared<testing::RecordingDelivery>();
  // Captures by reference to reach delivered, which is declared earlier and is therefore already
  // constructed.
  std::shared_ptr<EventSink> events = [&] {
    auto sink = std::make_shared<EventSink>();
    sink->set_delivery(delivered);
    return sink;
  }();
  PreferencesStore store{file, hooks, events};
};

// Builds count consents keyed "u000:org", "u001:org" and so on; zero padding makes string order
// match numeric order for the counts used here, e.g. i=7 gives "u007:org".
std::string consents_json(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "u%03d:org", i);
    out += (i ? "," : "") + std::string("\"") + key +
           R"(":{"version":"v1","acceptedAt":"2024-05-01T10:00:00.000Z"})";
  }
  return out + "}";
}

TEST(PreferencesLoad, MissingFileGivesTheDefaultsAndCreatesNothing) {
  Fixture f;
  LogCapture logs;
  EXPECT_EQ(f.store.get(), DesktopPreferences{});
  // Pins the key order and every default as the store serializes them.
  EXPECT_EQ(
      to_json(f.store.get()).dump(),
      R"({"rememberMe":true,"loginAutomatically":true,"startOnLogin":true,"minimizeToTray":true,)"
      R"("hideCaptureNotifications":false,"taskReminderMinutes":null,"lastEmail":null,)"
      R"("lastSelection":null,"consents":{},"permissionsOnboarded":false})");
  // Reading a missing file must not create even the parent directory.
  EXPECT_FALSE(fs::exists(f.file.parent_path()));
  EXPECT_TRUE(logs.events().empty());
}

// A damaged file never stops the program and is never rewritten by loading.
TEST(PreferencesLoad, DamagedFilesAreRepairedInMemoryOnly) {
  const std::string selection =
      R"({"userId":"u1","organisationId":"o1","projectId":"p1","projectName":"Site","taskLabel":"Design"})";
  struct Case {
    const char* name;
    std::string content;
    // nullptr means the case expects no log event at all.
    const char* warning;  // nullptr: none
    std::function<void(const DesktopPreferences&)> check;
  };
  // 7 is not an allowed reminder, so only that key is dropped and minimizeToTray stays false.
  const Case cases[] = {
      {"invalid value dropped, others kept",
       R"({"taskReminderMinutes": 7, "minimizeToTray": false})",
       "preferences.json had invalid values; they were reset",
       [](const DesktopPreferences& p) {
         EXPECT_FALSE(p.minimize_to_tray);
         EXPECT_FALSE(p.task_reminder_minutes.has_value());
       }},
      {"an array", "[true, true]", "preferences.json is not valid JSON; using the defaults",
       [](const DesktopPreferences& p) { EXPECT_EQ(p, DesktopPreferences{}); }},
      {"not JSON", "{\"rememberMe\": fals",
       "preferences.json is not valid JSON; using the defaults",
       [](const DesktopPreferences& p) { EXPECT_EQ(p, DesktopPreferences{}); }},
      {"not UTF-8", "{\"lastEmail\": \"\xff\"}",
       "could not read preferences.json; using the defaults",
       [](const DesktopPreferences& p) { EXPECT_EQ(p, DesktopPreferences{}); }},
      {"unknown keys ignored",
       R"({"theme": "dark", "taskReminderMinutes": 15, "rememberMe": false})", nullptr,
       [](const DesktopPreferences& p) {
         EXPECT_EQ(p.task_reminder_minutes, 15u);
         EXPECT_FALSE(p.remember_me);
       }},
      {"invalid entries cleaned without counting as dropped",
       R"({"lastEmail": "a@b.c\u0007", "lastSelection": {"userId":" ","organisationId":"o","projectId":"p",)"
       R"("projectName":"n","taskLabel":"t"}, "consents": {"nocolon": {"version":"1","acceptedAt":"x"},)"
       R"("u:o": {"version":"1","acceptedAt":"x"}, "u:o:x": {"version":"1","acceptedAt":"x"},)"
       R"("u:o2": {"version":" ","acceptedAt":"x"}}})",
       nullptr,
       [](const DesktopPreferences& p) {
         EXPECT_FALSE(p.last_email.has_value());
         EXPECT_FALSE(p.last_selection.has_value());
         ASSERT_EQ(p.consents.size(), 1u);
         EXPECT_TRUE(p.consents.contains("u:o"));
       }},
      {"valid selection kept, null boolean dropped",
       R"({"lastSelection": )" + selection + R"(, "loginAutomatically": null})",
       "preferences.json had invalid values; they were reset",
       [](const DesktopPreferences& p) {
         ASSERT_TRUE(p.last_selection.has_value());
         EXPECT_EQ(p.last_selection->task_label, "Design");
         EXPECT_TRUE(p.login_automatically);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so no file carries over from an earlier case.
    testing::TempDir dir;
    const auto file = dir / "preferences.json";
    write(file, c.content);
    LogCapture logs;
    c.check(load_preferences(file));
    const auto events = logs.events();
    if (c.warning) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].level, diag::Level::Warn);
      EXPECT_EQ(events[0].target, "quorvel_desktop_lib::state::preferences");
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Loading must leave the file byte for byte as it was.
    EXPECT_EQ(read(file), c.content);
  }
}

// taskReminderMinutes 7 and rememberMe "yes" are dropped, while minimizeToTray false is valid, so
// the count is 2.
TEST(PreferencesLoad, InvalidValueWarningCountsTheDroppedKeys) {
  testing::TempDir dir;
  write(dir / "p.json",
        R"({"taskReminderMinutes": 7, "minimizeToTray": false, "rememberMe": "yes"})");
  LogCapture logs;
  load_preferences(dir / "p.json");
  auto warnings = logs.with_message("preferences.json had invalid values; they were reset");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("dropped"), "2");
}

// Keeping the 500 largest of u000..u599 discards u000..u099, so the smallest key kept in the
// ordered map is "u100:org".
TEST(PreferencesLoad, KeepsTheFiveHundredConsentsWithTheLargestKeys) {
  testing::TempDir dir;
  write(dir / "p.json", R"({"consents": )" + consents_json(600) + "}");
  auto prefs = load_preferences(dir / "p.json");
  ASSERT_EQ(prefs.consents.size(), 500u);
  EXPECT_EQ(prefs.consents.begin()->first, "u100:org");
  EXPECT_EQ(prefs.consents.rbegin()->first, "u599:org");
}

TEST(PreferencesLoad, UnreadableFileGivesTheDefaultsWithItsKind) {
  testing::TempDir dir;
  // A directory at the file's path makes the read fail; the warning's kind field names that error.
  fs::create_directories(dir / "preferences.json");
  LogCapture logs;
  EXPECT_EQ(load_preferences(dir / "preferences.json"), DesktopPreferences{});
  auto warnings = logs.with_message("could not read preferences.json; using the defaults");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("kind"), "is_a_directory");
}

TEST(PreferencesPatchDecoding, TriStateKeysAndTheReminderList) {
  // Clearable fields decode as an optional of an optional: an empty outer value means absent, and
  // an empty inner value means null, which clears. Booleans and consents treat null as absent.
  auto p = patch_of(
      R"({"lastEmail": null, "rememberMe": null, "taskReminderMinutes": 30, "consents": null})");
  ASSERT_TRUE(p.last_email.has_value());
  EXPECT_FALSE(p.last_email->has_value());     // null clears
  EXPECT_FALSE(p.remember_me.has_value());     // a null boolean counts as absent
  EXPECT_FALSE(p.last_selection.has_value());  // absent leaves unchanged
  EXPECT_EQ(p.task_reminder_minutes, std::optional<std::optional<std::uint32_t>>(30u));
  EXPECT_FALSE(p.consents.has_value());

  // Unlike loading, which drops the value, decoding refuses a reminder outside the list.
  auto refused = json::decode<PreferencesPatch>(json::Json::parse(R"({"taskReminderMinutes": 7})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "taskReminderMinutes must be 0, 5, 10, 15, 30 or 60");
}

TEST(PreferencesUpdate, RefusesInvalidPatchesInOrderAndChangesNothing) {
  // 321 characters is one over the lastEmail limit; 1001 is one over the name limit.
  const std::string long_email = std::string(321, 'a');
  const std::string long_name = std::string(1001, 'n');
  struct Case {
    std::string patch;
    const char* message;
  };
  // This case is invalid in both lastEmail and consents (key "x"), but only the lastEmail message
  // is reported, so lastEmail is checked before consents.
  const Case cases[] = {
      {R"({"lastEmail": ")" + long_email +
           R"(", "consents": {"x": {"version":"1","acceptedAt":"x"}}})",
       "lastEmail must be at most 320 characters, without control characters"},
      {R"({"lastEmail": "a\nb"})",
       "lastEmail must be at most 320 characters, without control characters"},
      {R"({"lastSelection": {"userId":"u","organisationId":"","projectId":"p","projectName":"n","taskLabel":"t"}})",
       "lastSelection needs userId, organisationId and projectId"},
      {R"({"lastSelection": {"userId":"u","organisationId":"o","projectId":"p","projectName":"n","taskLabel":"t",)"
       R"("taskId":"t1","customTaskName":"c"}})",
       "lastSelection: taskId and customTaskName are exclusive"},
      {R"({"lastSelection": {"userId":"u","organisationId":"o","projectId":"p","projectName":"n","taskLabel":"t",)"
       R"("taskId":"   "}})",
       "lastSelection.taskId is invalid"},
      {R"({"lastSelection": {"userId":"u","organisationId":"o","projectId":"p","projectName":"n","taskLabel":"t",)"
       R"("customTaskName":" "}})",
       "lastSelection.customTaskName must be 1 to 1000 characters"},
      {R"({"lastSelection": {"userId":"u","organisationId":"o","projectId":"p","projectName":")" +
           long_name + R"(","taskLabel":"t"}})",
       "lastSelection names must be at most 1000 characters"},
      {R"({"consents": )" + consents_json(501) + "}", "too many consents"},
      {R"({"consents": {"u1o1": {"version":"1","acceptedAt":"x"}}})",
       "consents: keys are \"{userId}:{organisationId}\" with a non-empty version and acceptedAt"},
      {R"({"consents": {"u1:o1": {"version":"","acceptedAt":"x"}}})",
       "consents: keys are \"{userId}:{organisationId}\" with a non-empty version and acceptedAt"},
  };
  // One store serves every case: each patch is refused, so nothing builds up between them.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.substr(0, 120));
    auto result = f.store.update(patch_of(c.patch.c_str()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_bridge(result.error()).code(), ErrorCode::InvalidArgument);
    EXPECT_EQ(to_bridge(result.error()).message(), c.message);
  }
  // After every refusal there is still no file, no hook call and no announcement.
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_TRUE(f.hooks->recorded().empty());
  EXPECT_TRUE(f.delivered->seen().empty());
}

TEST(PreferencesUpdate, WritesTheWholeRecordAndAnnouncesIt) {
  Fixture f;
  auto updated = f.store.update(patch_of(
      R"({"lastEmail": "ana@example.com", "taskReminderMinutes": 15, "hideCaptureNotifications": true,)"
      R"( "consents": {"u1:o1": {"version": "2024-05", "acceptedAt": "2024-05-01T10:00:00.000Z"}}})"));
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  // The file holds the whole record, pretty-printed with two-space indentation, including the
  // unchanged defaults.
  EXPECT_EQ(read(f.file), R"({
  "rememberMe": true,
  "loginAutomatically": true,
  "startOnLogin": true,
  "minimizeToTray": true,
  "hideCaptureNotifications": true,
  "taskReminderMinutes": 15,
  "lastEmail": "ana@example.com",
  "lastSelection": null,
  "consents": {
    "u1:o1": {
      "version": "2024-05",
      "acceptedAt": "2024-05-01T10:00:00.000Z"
    }
  },
  "permissionsOnboarded": false
})");
  // Only hideCaptureNotifications changed among the hooked fields, so exactly one hook call is
  // recorded.
  EXPECT_EQ(f.hooks->recorded(),
            std::vector<std::string>{"hide_capture_notifications_changed true"});
  ASSERT_EQ(f.delivered->seen().size(), 1u);
  EXPECT_EQ(f.delivered->seen()[0], "quorvel://preferences " + to_json(*updated).dump());

  // A patch without "lastEmail" keeps it; null clears it.
  EXPECT_EQ(f.store.update(patch_of("{}"))->last_email, "ana@example.com");
  EXPECT_EQ(f.store.update(patch_of(R"({"lastEmail": null})"))->last_email, std::nullopt);
  // A fresh store reads what was written.
  PreferencesStore again(f.file, f.hooks, nullptr);
  EXPECT_EQ(again.get(), f.store.get());
}

TEST(PreferencesUpdate, AnUnchangedPatchStillWritesAndAnnounces) {
  Fixture f;
  ASSERT_TRUE(f.store.update(patch_of("{}")).has_value());
  // Even an empty patch rewrites the file with the encoded defaults and announces once, but
  // without a change no hook runs.
  EXPECT_EQ(read(f.file), encode_preferences(DesktopPreferences{}));
  // The save goes through a temporary sibling file, which must be gone afterwards.
  EXPECT_FALSE(fs::exists(util::temp_path_for(f.file)));
  EXPECT_EQ(f.delivered->seen().size(), 1u);
  EXPECT_TRUE(f.hooks->recorded().empty());
}

TEST(PreferencesUpdate, LoginItemRefusalFailsTheUpdateAndChangesNothing) {
  Fixture f;
  f.hooks->fail_set_start_on_login = ShellHookError(ShellHookError::Kind::Failed, "denied");
  // The refused login item fails the whole patch, so the rememberMe change is not applied either.
  auto result = f.store.update(patch_of(R"({"startOnLogin": false, "rememberMe": false})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_bridge(result.error()).message(), "could not change start on login");
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_TRUE(f.store.get().start_on_login);
  EXPECT_TRUE(f.store.get().remember_me);
  EXPECT_TRUE(f.delivered->seen().empty());
}

// The real autostart entry: a failed save puts the login item back as it was.
TEST(PreferencesUpdate, FailedWriteKeepsTheOldPreferencesAndRevertsTheLoginItem) {
  testing::TempDir dir;
  auto autostart = std::make_shared<XdgAutostart>(dir / "autostart/com.quorvel.desktop.desktop",
                                                  "/opt/quorvel/quorvel");
  ASSERT_TRUE(autostart->enable().has_value());
  auto hooks = std::make_shared<DesktopShellHooks>(autostart);
  const auto file = dir / "config/preferences.json";
  // Makes writing fail only after the login item has been turned off, which exercises the revert.
  fs::create_directories(file);  // a directory where the file should be: reads and writes fail
  PreferencesStore store(file, hooks, nullptr);
  LogCapture logs;

  auto result = store.update(patch_of(R"({"startOnLogin": false})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_bridge(result.error()).code(), ErrorCode::Internal);
  EXPECT_EQ(to_bridge(result.error()).message(), "could not save the preferences");
  EXPECT_EQ(autostart->is_enabled(), true);
  EXPECT_TRUE(store.get().start_on_login);
  auto warnings = logs.with_message("could not write preferences.json");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("kind"), "is_a_directory");
  // The revert succeeded, so no revert warning may appear.
  EXPECT_TRUE(logs.with_message("could not revert start on login").empty());
}

TEST(PreferencesUpdate, FailedRevertIsLogged) {
  testing::TempDir dir;
  const auto file = dir / "preferences.json";
  fs::create_directories(file);
  LogCapture logs;
  // Turning the login item off works; putting it back fails.
  struct RevertFails final : ShellHooks {
    int calls = 0;
    ShellHookResult<void> set_start_on_login(bool) override {
      if (++calls == 2) return std::unexpected(ShellHookError(ShellHookError::Kind::Failed));
      return {};
    }
    LoginItemState start_on_login() override { return LoginItemState::Undetermined; }
    ShellHookResult<void> minimize_to_tray_changed(bool) override { return {}; }
    ShellHookResult<void> hide_capture_notifications_changed(bool) override { return {}; }
  };
  auto revert_fails = std::make_shared<RevertFails>();
  PreferencesStore store(file, revert_fails, nullptr);
  ASSERT_FALSE(store.update(patch_of(R"({"startOnLogin": false})")).has_value());
  // Two calls prove one change attempt followed by exactly one revert.
  EXPECT_EQ(revert_fails->calls, 2);
  auto warnings = logs.with_message("could not revert start on login");
  ASSERT_EQ(warnings.size(), 1u);
  // The revert warning carries the error's bridge code.
  EXPECT_EQ(warnings[0].field("code"), "INTERNAL");
}

TEST(PreferencesUpdate, HooksRunAfterTheLockAndTheirFailuresOnlyWarn) {
  Fixture f;
  // A hook that reads the preferences would deadlock if the store still held its lock.
  std::optional<bool> seen_by_hook;
  // Calls store.get() from inside a hook, which can only return if update no longer holds the
  // store's lock.
  f.hooks->during_hook = [&] { seen_by_hook = f.store.get().minimize_to_tray; };
  f.hooks->fail_hooks = ShellHookError(ShellHookError::Kind::Failed, "tray gone");
  LogCapture logs;
  auto result =
      f.store.update(patch_of(R"({"minimizeToTray": false, "hideCaptureNotifications": true})"));
  ASSERT_TRUE(result.has_value());
  // The hook saw false, so the cache was updated before the hooks ran.
  EXPECT_EQ(seen_by_hook, false);  // the new value is in the cache before the hooks run
  // Each failing hook logs its own warning, yet the update succeeds and is still announced once.
  EXPECT_EQ(logs.with_message("minimizeToTray hook failed").size(), 1u);
  EXPECT_EQ(logs.with_message("hideCaptureNotifications hook failed").size(), 1u);
  EXPECT_EQ(f.delivered->seen().size(), 1u);
}

}  // namespace
}  // namespace quorvel::state
