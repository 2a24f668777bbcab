#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "bridge/error.hpp"
#include "bridge/events.hpp"
#include "state/preferences.hpp"

namespace quorvel {
namespace {

TEST(BridgeError, CutsAt300CharactersAndSerialisesCodeThenMessage) {
  std::string long_text;
  for (int i = 0; i < 301; ++i) long_text += "ß";
  BridgeError e(ErrorCode::Internal, long_text);
  EXPECT_EQ(e.message().size(), 600u);
  std::string short_text(31, 'x');
  EXPECT_EQ(BridgeError(ErrorCode::NotFound, short_text).message(), short_text);
  EXPECT_EQ(
      BridgeError(ErrorCode::AlreadyTracking, "already tracking: stop first").to_json().dump(),
      R"({"code":"ALREADY_TRACKING","message":"already tracking: stop first"})");
  EXPECT_EQ(code_name(ErrorCode::NotSignedIn), "NOT_SIGNED_IN");
  EXPECT_EQ(code_name(ErrorCode::Internal), "INTERNAL");
  EXPECT_EQ(static_cast<int>(ErrorCode::UrlNotAllowed), 9);
}

TEST(Events, PayloadsKeepTheirKeyOrderAndWriteNulls) {
  TrackerSnapshot s;
  EXPECT_EQ(
      event_payload(s).dump(),
      R"({"state":"stopped","target":null,"startedAt":null,"nextCaptureAt":null,"lastCaptureAt":null})");
  s.state = TrackerState::BlockedPermissions;
  s.target = TrackingTarget{"p1", "Project", std::nullopt, "Custom", "Label"};
  s.started_at = 5;
  EXPECT_EQ(
      event_payload(s).dump(),
      R"({"state":"blocked-permissions","target":{"projectId":"p1","projectName":"Project","taskId":null,)"
      R"("customTaskName":"Custom","taskLabel":"Label"},"startedAt":5,"nextCaptureAt":null,"lastCaptureAt":null})");
  EXPECT_EQ(event_payload(QueueStatus{}).dump(),
            R"({"pending":0,"uploading":0,"failed":0,"oldestPendingAt":null})");
  EXPECT_EQ(event_payload(AuthTokenNeeded{TokenNeededReason::Expiring}).dump(),
            R"({"reason":"expiring"})");
  EXPECT_EQ(event_payload(TrayAction{TrayActionKind::CheckUpdates}).dump(),
            R"({"action":"check-updates"})");
  EXPECT_EQ(event_payload(UpdateProgress{10, std::nullopt, UpdatePhase::Verifying}).dump(),
            R"({"downloadedBytes":10,"totalBytes":null,"phase":"verifying"})");
  EXPECT_EQ(event_name(Event{state::DesktopPreferences{}}), "quorvel://preferences");
  EXPECT_EQ(
      event_payload(state::DesktopPreferences{}).dump(),
      R"({"rememberMe":true,"loginAutomatically":true,"startOnLogin":true,"minimizeToTray":true,)"
      R"("hideCaptureNotifications":false,"taskReminderMinutes":null,"lastEmail":null,)"
      R"("lastSelection":null,"consents":{},"permissionsOnboarded":false})");
}

class Recorder final : public EventDelivery {
 public:
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    seen.push_back(std::string(name) + " " + payload);
    return fail ? std::optional<std::string>("gone") : std::nullopt;
  }
  std::vector<std::string> seen;
  bool fail = false;
};

TEST(EventSink, DeliversRefreshesTheTrayAndNeverFailsItsCaller) {
  EventSink sink;
  sink.emit(QueueStatus{});  // nowhere to go yet: dropped
  auto rec = std::make_shared<Recorder>();
  sink.set_delivery(rec);
  int tray_refreshes = 0;
  sink.set_tray_refresh([&](const TrackerSnapshot&) { return ++tray_refreshes, true; });
  sink.emit(TrackerSnapshot{});
  sink.emit(NetworkStatus{true, 7});
  rec->fail = true;
  sink.emit(SecondInstance{{"--x"}});
  EXPECT_EQ(tray_refreshes, 1);
  ASSERT_EQ(rec->seen.size(), 3u);
  EXPECT_EQ(rec->seen[1], R"(quorvel://network {"online":true,"lastOnlineAt":7})");
  EXPECT_EQ(rec->seen[2], R"(quorvel://second-instance {"args":["--x"]})");
}

class Dispatcher : public ::testing::Test {
 protected:
  util::WorkerPool pool{2};
  std::shared_ptr<Core> core = std::make_shared<Core>();
  CommandDispatcher dispatcher{core, pool};

  std::string error_of(std::string_view cmd, const char* args) {
    auto answer = dispatcher.invoke_and_wait(cmd, json::Json::parse(args));
    if (auto* e = std::get_if<BridgeError>(&answer))
      return std::string(e->code_name()) + " " + e->message();
    if (auto* r = std::get_if<Refusal>(&answer)) return "refused " + r->text;
    return "ok";
  }
};

TEST_F(Dispatcher, ArgumentDecodingMessages) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"tracker_start", "{}", "INVALID_ARGUMENT `request` is required"},
      {"tracker_stop", R"({"reason":"later"})",
       "INVALID_ARGUMENT `reason`: unknown variant, expected one of `user`, `task-change`, "
       "`sign-out`, "
       "`update-required`, `quit`, `captures-refused`"},
      {"tracker_update_settings",
       R"({"settings":{"captureIntervalMinMinutes":1,"captureIntervalMaxMinutes":2,"minActivityThreshold":0,)"
       R"("captureAllMonitors":true,"blurScreenshots":false,"minSupportedVersion":"2.0"}})",
       "INVALID_ARGUMENT `settings`: missing field `configVersion`"},
      {"tracker_start", R"({"request":{"target":{"projectName":"P","taskLabel":"T"}}})",
       "INVALID_ARGUMENT `request`: missing field `projectId`"},
      {"permissions_request", R"({"kind":"camera"})",
       "INVALID_ARGUMENT `kind`: unknown variant, expected one of `screen-recording`, "
       "`accessibility`, "
       "`input-monitoring`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.error) << c.cmd << " " << c.args;

  // a number where a token belongs: the kind of error, never the number
  auto message = error_of("auth_set", R"({"auth":{"accessToken":987654321}})");
  EXPECT_NE(message.find("invalid type"), std::string::npos);
  EXPECT_EQ(message.find("987654321"), std::string::npos);
}

TEST_F(Dispatcher, RecordsAlsoDecodeFromArraysInKeyOrder) {
  auto message = error_of("tracker_update_settings", R"({"settings":[1,2,0,true,false,"2.0"]})");
  EXPECT_EQ(message, "INVALID_ARGUMENT `settings`: missing field `configVersion`");
}

TEST_F(Dispatcher, UnknownOrDeniedCommandsAreRefusedInPlainText) {
  EXPECT_EQ(error_of("tracker_explode", "{}"), "refused command tracker_explode not found");
  EXPECT_EQ(error_of("Tracker_stop", "{}"), "refused command Tracker_stop not found");
  EXPECT_EQ(CommandDispatcher::names().size(), 29u);
  EXPECT_EQ(allow_permission("tracker_start"), "allow-tracker-start");

  auto grants = Capability::application();
  for (auto name : CommandDispatcher::names()) EXPECT_TRUE(grants.grants(name)) << name;
  Capability denied({allow_permission("app_quit"), deny_permission("app_quit")});
  CommandDispatcher limited{core, pool, denied};
  auto answer = limited.invoke_and_wait("app_quit", json::Json::object());
  ASSERT_TRUE(std::holds_alternative<Refusal>(answer));
}

TEST(Directories, FollowXdgAndRefuseRelativeOrMissingHomes) {
  static std::map<std::string, std::string> env;
  auto lookup = [](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  env = {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "relative/cfg"}};
  auto dirs = resolve_directories(lookup);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, "/data/com.quorvel.desktop");
  EXPECT_EQ(dirs->config, "/home/ada/.config/com.quorvel.desktop");
  EXPECT_EQ(dirs->log, "/home/ada/.local/state/com.quorvel.desktop");
  env = {{"XDG_DATA_HOME", "/data"}};
  EXPECT_FALSE(resolve_directories(lookup));
}

}  // namespace
}  // namespace quorvel
