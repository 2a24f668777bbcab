#include "app/background.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/lib.hpp"
#include "app/tracking.hpp"
#include "devserver_process.hpp"
#include "engine/engine.hpp"
#include "state/preferences.hpp"
#include "state/session.hpp"
#include "testing/fake_keychain.hpp"
#include "testing/fake_ports.hpp"
#include "testing/temp_dir.hpp"
#include "util/time.hpp"

namespace quorvel {
namespace {

using testing::DevServerProcess;
constexpr std::int64_t kMinute = 60'000;

std::map<std::string, std::string> g_env;
std::optional<std::string> test_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? std::nullopt : std::optional(it->second);
}

// A core set up as the program sets it up, signed in to the development server's demo
// organisation, with the duties built but not started: the test runs their passes itself and
// moves the core's clock on between them. The page is present unless a test lets it go.
class Duties : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevServerProcess::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    http_ = *util::HttpClient::create({.user_agent = "Quorvel-Desktop/test"});
    const json::Json login = {{"email", server_->value("DEMO_USER_PLAIN")},
                              {"password", server_->value("DEMO_PASSWORD")},
                              {"device", {{"installId", "duties-test"}}}};
    auto answer = send("POST", server_->api_base() + "/auth/desktop/login", login.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto data = json::Json::parse(answer.body)["data"];
    organisation_ = data["organisation"]["id"].get<std::string>();
    device_ = data["deviceId"].get<std::string>();

    // the automatic update asks the development server's feed, never the internet
    g_env = {{"HOME", home_.path().string()},
             {"QUORVEL_UPDATE_URL",
              server_->api_base() + "/desktop/update/{{target}}/{{arch}}/{{current_version}}"},
             {"QUORVEL_UPDATE_PUBLIC_KEY", server_->value("UPDATE_PUBLIC_KEY")}};
    fakes_.clock->set(util::now_ms());
    auto core = setup({.channel = "beta",
                       .delivery = fakes_.delivery,
                       .env = test_env,
                       .engine_ports =
                           [&](engine::EnginePorts& p) {
                             p.random = fakes_.random;
                             p.input = fakes_.input;
                             p.idle = fakes_.idle;
                             p.window = fakes_.window;
                             p.screen = fakes_.screen;
                             p.permissions = fakes_.permissions;
                           },
                       .http = http_,
                       .clock = fakes_.clock});
    ASSERT_TRUE(core) << core.error();
    core_ = *core;
    // the kept session in a keychain of the test's own, as the sign-in left it
    core_->sessions = std::make_shared<state::SessionStore>(std::make_shared<testing::FakeKeychain>());
    ASSERT_TRUE(core_->sessions->save(
        state::StoredSession{.refresh_token = Secret(data["refreshToken"].get<std::string>()),
                             .refresh_expires_at = {},
                             .email = server_->value("DEMO_USER_PLAIN"),
                             .user_id = data["user"]["id"].get<std::string>(),
                             .organisation_id = organisation_,
                             .organisation_name = "Demo",
                             .device_id = device_},
        true));
    ASSERT_TRUE(auth_set(*core_, CoreAuth{Secret(data["accessToken"].get<std::string>()),
                                          fakes_.clock->now_ms() + 60 * kMinute,
                                          server_->api_base(), data["user"]["id"].get<std::string>(),
                                          organisation_, data["deviceId"].get<std::string>()}));
    duties_ = std::make_shared<BackgroundDuties>(
        core_, http_, BackgroundDuties::Hooks{.reminder = [this] { ++reminders_; }});
    core_->duties = duties_;
  }

  // `body`: JSON text, or empty for none.
  util::HttpResponse send(const std::string& method, const std::string& url,
                          const std::string& body = {}) {
    util::HttpRequest request{.method = method, .url = url};
    request.headers.push_back({"X-Control-Token", server_->value("CONTROL_TOKEN")});
    if (!body.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body;
    }
    auto answer = http_->send(request);
    EXPECT_TRUE(answer);
    return answer ? *answer : util::HttpResponse{};
  }
  void control(const std::string& method, const std::string& path, const json::Json& body) {
    auto answer = send(method, server_->base_url() + "/__control/" + path, body.dump());
    ASSERT_LT(answer.status, 300) << path << ": " << answer.body;
  }
  json::Json heartbeats() {
    auto answer = send("GET", server_->base_url() + "/__control/heartbeats");
    return json::Json::parse(answer.body)["data"];
  }
  // The payloads of the events of one name the page was sent, oldest first.
  std::vector<nlohmann::ordered_json> events(std::string_view name) {
    std::vector<nlohmann::ordered_json> payloads;
    for (const auto& e : fakes_.delivery->events())
      if (e.name == name) payloads.push_back(e.payload);
    return payloads;
  }
  void prefer_reminder(std::optional<std::uint32_t> minutes) {
    state::PreferencesPatch patch{};
    patch.task_reminder_minutes = minutes;
    ASSERT_TRUE(core_->preferences->update(patch));
    duties_->pass();  // the program wakes the duties on the preferences' event
  }
  std::optional<TrackerSettings> settings() {
    auto guard = core_->engine->lock();
    return guard->settings;
  }
  void start(const std::string& task_label) {
    StartTrackingRequest request{
        .target = {.project_id = server_->value("DEMO_PROJECT_ID"),
                   .project_name = "Website redesign",
                   .task_label = task_label},
        .settings = *settings(),
        .consent = TrackingConsent{"1", "2026-12-01T09:00:00.000Z"}};
    // captures stay an hour away: the reminder is what is looked at
    request.settings.capture_interval_min_minutes = 60;
    request.settings.capture_interval_max_minutes = 60;
    auto started = tracker_start(*core_, request);
    ASSERT_TRUE(started) << started.error().message();
  }
  // Moves the clock on by `minutes` and runs one pass: the reminders shown so far.
  std::string token() { return core_->credentials.get()->access_token.expose(); }
  std::string kept_refresh_token() {
    return (*core_->sessions->load())->refresh_token.expose();
  }
  int after(std::int64_t minutes) {
    fakes_.clock->advance(minutes * kMinute);
    duties_->pass();
    return reminders_;
  }

  testing::FakeEnginePorts fakes_;
  testing::TempDir home_;
  std::unique_ptr<DevServerProcess> server_;
  std::shared_ptr<util::HttpClient> http_;
  std::string organisation_;
  std::string device_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<BackgroundDuties> duties_;
  int reminders_ = 0;
};

TEST_F(Duties, TheHeartbeatFollowsTheOrganisationWhileThePageExists) {
  duties_->pass();
  ASSERT_TRUE(settings()) << "the configuration is read at sign-in";
  EXPECT_EQ(settings()->min_supported_version, "2.0.0");
  ASSERT_EQ(heartbeats().size(), 1u) << "a beat at once";
  EXPECT_EQ(heartbeats()[0]["heartbeat"]["tracking"], false);
  ASSERT_EQ(events("quorvel://heartbeat").size(), 1u);
  EXPECT_EQ(events("quorvel://heartbeat")[0]["minSupportedVersion"], "2.0.0");

  duties_->pass();
  EXPECT_EQ(heartbeats().size(), 1u) << "the next beat waits five minutes";

  // The organisation raises its minimum while a run goes on: the beat stops the run; the next
  // one, with nothing running, reads the new configuration.
  start("Landing page");
  control("PATCH", "organisations/" + organisation_ + "/config",
          {{"minSupportedVersion", "99.0.0"}});
  after(5);
  EXPECT_EQ(tracker_snapshot(*core_).state, TrackerState::UpdateRequired);
  ASSERT_EQ(heartbeats().size(), 2u);
  EXPECT_EQ(heartbeats()[1]["heartbeat"]["tracking"], true);
  EXPECT_EQ(events("quorvel://heartbeat").back()["updateRequired"], true);
  after(5);
  EXPECT_EQ(settings()->min_supported_version, "99.0.0");

  // A beat refused for its token asks the page for a fresh one: the page holds the refresh.
  control("POST", "faults",
          {{"route", "POST /api/v1/organisations/*/desktop/heartbeat"},
           {"status", 401},
           {"code", "AUTH_TOKEN_EXPIRED"},
           {"message", "expired"}});
  after(5);
  EXPECT_EQ(events("quorvel://auth-token-needed").size(), 1u);
}

TEST_F(Duties, TheReminderAsksOneIntervalAfterTheStartTheReminderOrTheAnswer) {
  // no preference: the organisation's 15 minutes
  duties_->pass();
  start("Landing page");
  EXPECT_EQ(after(14), 0);
  EXPECT_EQ(after(1), 1) << "15 minutes after the start";
  EXPECT_EQ(after(10), 1);
  duties_->reminder_answered();
  EXPECT_EQ(after(14), 1) << "the answer moved the next one on";
  EXPECT_EQ(after(1), 2) << "15 minutes after the answer";
  EXPECT_EQ(after(15), 3) << "unanswered, it asks again an interval on";

  // switching the task arms it again
  EXPECT_EQ(after(5), 3);
  ASSERT_NO_FATAL_FAILURE(tracker_stop(*core_, StopReason::TaskChange));
  start("Pricing page");
  EXPECT_EQ(after(14), 3);
  EXPECT_EQ(after(1), 4);

  // the user's own interval, then off
  prefer_reminder(5);
  EXPECT_EQ(after(4), 4);
  EXPECT_EQ(after(1), 5);
  prefer_reminder(0);
  EXPECT_EQ(after(60), 5);

  // nothing while no run goes on
  prefer_reminder(5);
  tracker_stop(*core_, StopReason::User);
  EXPECT_EQ(after(60), 5);
}

TEST_F(Duties, TheCoreMakesEveryRefreshThePageAsksForOrItsOwnWhileNoPageExists) {
  const std::string signed_in = token();
  const std::string first_refresh_token = kept_refresh_token();

  // A fresh token that the API has not refused is handed back as it is: nothing is spent.
  auto same = duties_->refresh_for_page(std::nullopt);
  ASSERT_EQ(same.outcome, RefreshOutcome::Refreshed);
  EXPECT_EQ(same.access_token->expose(), signed_in);
  EXPECT_EQ(kept_refresh_token(), first_refresh_token);

  // The token the API refused is replaced, and the rotated refresh token kept.
  auto fresh = duties_->refresh_for_page(signed_in);
  ASSERT_EQ(fresh.outcome, RefreshOutcome::Refreshed);
  EXPECT_NE(fresh.access_token->expose(), signed_in);
  EXPECT_EQ(token(), fresh.access_token->expose());
  EXPECT_NE(kept_refresh_token(), first_refresh_token);
  // a second caller with the old refused token gets the new one, nothing spent again
  const std::string second_refresh_token = kept_refresh_token();
  EXPECT_EQ(duties_->refresh_for_page(signed_in).access_token->expose(), token());
  EXPECT_EQ(kept_refresh_token(), second_refresh_token);

  // With the page let go the core refreshes by itself a minute before the token expires.
  duties_->pass();
  duties_->set_page(false);
  const std::string before = token();
  fakes_.clock->advance(core_->credentials.get()->expires_at - fakes_.clock->now_ms() - 90'000);
  duties_->pass();
  EXPECT_EQ(token(), before) << "not yet";
  fakes_.clock->advance(30'000);
  duties_->pass();
  EXPECT_NE(token(), before);

  // The session ended on the server: the core signs out and says why.
  duties_->set_page(true);
  control("POST", "devices/" + device_ + "/revoke", json::Json::object());
  auto ended = duties_->refresh_for_page(token());
  EXPECT_EQ(ended.outcome, RefreshOutcome::Ended);
  EXPECT_EQ(ended.code, "DEVICE_REVOKED");
  EXPECT_FALSE(core_->credentials.get());
  EXPECT_FALSE(*core_->sessions->load());
}

}  // namespace
}  // namespace quorvel
