#include "app/tracking.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "engine/scheduler.hpp"
#include "queue/capture_queue.hpp"
#include "testing/fake_ports.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::FakeEnginePorts;
using testing::LogCapture;
constexpr std::int64_t kMinute = 60'000;
constexpr const char* kToken = "tok-3f9a7c1e5b";

class RecordingUploader final : public queue::UploaderHandle {
 public:
  void wake() override {}
  void set_authentication(std::optional<CoreAuth> auth) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(auth));
  }
  std::mutex mutex;
  std::vector<std::optional<CoreAuth>> calls;
};

class RecordingConnectivity final : public queue::ConnectivityHandle {
 public:
  NetworkStatus status() const override { return {}; }
  void wake() override {}
  void set_origin(std::string url) override { origins.push_back(std::move(url)); }
  std::vector<std::string> origins;
};

TrackerSettings settings(std::string min_version = "2.0.0", std::uint32_t min = 5,
                         std::uint32_t max = 5) {
  return TrackerSettings{min, max, 0, false, false, std::move(min_version), "cfg-7"};
}

StartTrackingRequest request() {
  return StartTrackingRequest{
      TrackingTarget{"p1", "Project", std::string("t1"), std::nullopt, "Task"}, settings(),
      TrackingConsent{"3", "2024-05-01T10:00:00.000Z"}};
}

CoreAuth auth(std::string user = "u1", std::string org = "o1",
              std::string url = "https://api.example.com") {
  return CoreAuth{Secret(kToken),  1'900'000'000'000, std::move(url),
                  std::move(user), std::move(org),    "d1"};
}

class TrackingControl : public ::testing::Test {
 protected:
  LogCapture logs;
  FakeEnginePorts fakes;
  std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();
  std::shared_ptr<RecordingConnectivity> connectivity = std::make_shared<RecordingConnectivity>();
  std::shared_ptr<Core> core = [this] {
    auto c = std::make_shared<Core>();
    c->version = "2.0.4";
    c->channel = "stable";
    c->clock = fakes.clock;
    c->events = fakes.events;
    c->engine = std::make_shared<engine::TrackingEngine>(fakes.ports());
    c->uploader = uploader;
    c->connectivity = connectivity;
    return c;
  }();

  void sign_in() { ASSERT_TRUE(auth_set(*core, auth())); }
  TrackerState state() { return tracker_snapshot(*core).state; }
  std::string refusal(const StartTrackingRequest& r) {
    auto result = tracker_start(*core, r);
    if (result) return "started";
    return std::string(result.error().code_name()) + " " + result.error().message();
  }
};

TEST_F(TrackingControl, StartRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(StartTrackingRequest&)> change;
    std::string expected;
  };
  const std::string long_name(1001, 'n');
  const Case cases[] = {
      {"consent absent, target invalid",
       [](auto& r) {
         r.consent.reset();
         r.target.project_id = "";
       },
       "CONSENT_REQUIRED no tracking consent record"},
      {"consent version blank", [](auto& r) { r.consent->version = " "; },
       "CONSENT_REQUIRED no tracking consent record"},
      {"consent time blank", [](auto& r) { r.consent->accepted_at = ""; },
       "CONSENT_REQUIRED no tracking consent record"},
      {"project blank, settings invalid",
       [](auto& r) {
         r.target.project_id = " \t";
         r.settings.capture_interval_min_minutes = 0;
       },
       "INVALID_ARGUMENT target.projectId is required"},
      {"task and custom",
       [](auto& r) {
         r.target.task_id = "abc";
         r.target.custom_task_name = "x";
       },
       "INVALID_ARGUMENT target.taskId and target.customTaskName are exclusive"},
      {"task empty and custom",
       [](auto& r) {
         r.target.task_id = "";
         r.target.custom_task_name = "x";
       },
       "INVALID_ARGUMENT target.taskId must be null or non-empty"},
      {"custom blank",
       [](auto& r) {
         r.target.task_id.reset();
         r.target.custom_task_name = "  ";
       },
       "INVALID_ARGUMENT target.customTaskName must be null or non-empty"},
      {"custom 1001",
       [&](auto& r) {
         r.target.task_id.reset();
         r.target.custom_task_name = long_name;
       },
       "INVALID_ARGUMENT target.customTaskName is longer than 1000 characters"},
      {"min 0", [](auto& r) { r.settings.capture_interval_min_minutes = 0; },
       "INVALID_ARGUMENT capture interval must satisfy 1 <= min <= max <= 60"},
      {"max 61", [](auto& r) { r.settings.capture_interval_max_minutes = 61; },
       "INVALID_ARGUMENT capture interval must satisfy 1 <= min <= max <= 60"},
      {"min above max", [](auto& r) { r.settings.capture_interval_min_minutes = 10; },
       "INVALID_ARGUMENT capture interval must satisfy 1 <= min <= max <= 60"},
      {"not a version", [](auto& r) { r.settings.min_supported_version = "abc"; },
       "INVALID_ARGUMENT settings.minSupportedVersion is not a version"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    EXPECT_EQ(refusal(r), c.expected);
    EXPECT_EQ(state(), TrackerState::Stopped);
    EXPECT_FALSE(core->engine->lock()->settings) << "refused before the settings are stored";
  }
}

TEST_F(TrackingControl, WithoutSignInOnlyTheRefusalIsLogged) {
  logs.reset();
  EXPECT_EQ(refusal(request()), "NOT_SIGNED_IN auth_set first");
  auto lines = logs.events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "tracking start refused");
  EXPECT_EQ(lines[0].target, "quorvel_desktop_lib::core");
  EXPECT_EQ(lines[0].field("code"), "NOT_SIGNED_IN");
}

TEST_F(TrackingControl, LimitsThatAreJustInsideStart) {
  sign_in();
  auto r = request();
  r.target.task_id.reset();
  r.target.custom_task_name = std::string(1000, 'n');
  r.settings = settings("2.0.0", 60, 60);
  EXPECT_EQ(refusal(r), "started");
}

TEST_F(TrackingControl, MinimumVersionIsReadLeniently) {
  struct Case {
    const char* minimum;
    std::string expected;
  };
  const Case cases[] = {
      {"v2.0", "started"},
      {"2.0.4-rc.1", "started"},
      {"2.0.5-beta", "UPDATE_REQUIRED this version is older than the organisation's minimum"},
      {"abc", "INVALID_ARGUMENT settings.minSupportedVersion is not a version"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    auto r = request();
    r.settings.min_supported_version = c.minimum;
    EXPECT_EQ(refusal(r), c.expected);
    tracker_stop(*core, StopReason::User);
  }
}

TEST_F(TrackingControl, VersionRefusalKeepsTheSettingsUntilAMinimumThatIsMet) {
  sign_in();
  auto r = request();
  r.settings.min_supported_version = "3";
  fakes.delivery->clear();
  EXPECT_EQ(refusal(r), "UPDATE_REQUIRED this version is older than the organisation's minimum");
  EXPECT_EQ(refusal(r), "UPDATE_REQUIRED this version is older than the organisation's minimum");
  EXPECT_EQ(fakes.delivery->names().size(), 1u) << "published once, when the state changed";
  EXPECT_EQ(state(), TrackerState::UpdateRequired);
  EXPECT_EQ(core->engine->lock()->settings, r.settings);

  auto updated = tracker_update_settings(*core, settings("2.0.0"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->state, TrackerState::Stopped);

  auto invalid = settings("2.0.0", 0, 5);
  EXPECT_EQ(tracker_update_settings(*core, invalid).error(),
            BridgeError(ErrorCode::InvalidArgument,
                        "capture interval must satisfy 1 <= min <= max <= 60"));
  EXPECT_EQ(core->engine->lock()->settings, settings("2.0.0"))
      << "an invalid update changes nothing";
}

TEST_F(TrackingControl, SettingsWithAHigherMinimumEndARun) {
  sign_in();
  ASSERT_EQ(refusal(request()), "started");
  const int stops = fakes.input->stops;
  auto snap = tracker_update_settings(*core, settings("2.1"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, TrackerState::UpdateRequired);
  EXPECT_EQ(snap->started_at, std::nullopt);
  EXPECT_EQ(fakes.input->stops, stops + 1);
}

TEST_F(TrackingControl, PermissionQueueAndInputRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakeEnginePorts&)> arrange;
    std::string expected;
    TrackerState after;
  };
  const Case cases[] = {
      {"permission report not ready", [](auto& f) { f.permissions->ready = false; },
       "PERMISSION_DENIED a required OS permission is missing", TrackerState::BlockedPermissions},
      {"queue unavailable", [](auto& f) { f.sink->is_available = false; },
       "INTERNAL the capture queue could not be opened; restart the app", TrackerState::Stopped},
      {"input permission",
       [](auto& f) {
         f.input->start_error = sensors::InputError{sensors::InputError::Kind::Permission, "no"};
       },
       "PERMISSION_DENIED input monitoring permission is missing",
       TrackerState::BlockedPermissions},
      {"input unsupported",
       [](auto& f) {
         f.input->start_error = sensors::InputError{sensors::InputError::Kind::Unsupported, "no"};
       },
       "UNSUPPORTED input counts are not supported here", TrackerState::Stopped},
      {"input failed",
       [](auto& f) {
         f.input->start_error = sensors::InputError{sensors::InputError::Kind::Failed, "no"};
       },
       "INTERNAL the input hooks could not start", TrackerState::Stopped},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_stop(*core, StopReason::User);
    fakes.permissions->ready = true;
    fakes.sink->is_available = true;
    fakes.input->start_error.reset();
    c.arrange(fakes);
    const int stops = fakes.input->stops;
    EXPECT_EQ(refusal(request()), c.expected);
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(core->engine->lock()->settings, request().settings) << "the settings stay";
    if (fakes.input->start_error) {
      EXPECT_EQ(fakes.input->stops, stops + 1) << "a failed start is stopped again";
    }
  }
}

TEST_F(TrackingControl, StartDrawsTheFirstIntervalLogsAndWakesTheScheduler) {
  sign_in();
  fakes.random->script({4});
  auto r = request();
  r.settings = settings("2.0.0", 2, 9);
  r.settings.min_activity_threshold = 12;
  fakes.input->add(50, 50);
  logs.reset();
  auto snap = tracker_start(*core, r);
  ASSERT_TRUE(snap);
  const std::int64_t now = fakes.clock->now_ms();
  EXPECT_EQ(*snap, (TrackerSnapshot{TrackerState::Offline, r.target, now, now + 4 * kMinute,
                                    std::nullopt}));
  EXPECT_EQ(fakes.input->take_counts(), sensors::InputCounts{})
      << "counts before the start are dropped";
  EXPECT_TRUE(core->engine->wake_up().try_take());
  auto started = logs.with_message("tracking started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "quorvel_diag");
  EXPECT_EQ(started[0].field("state"), "offline");
  EXPECT_EQ(started[0].field("interval_min"), "2");
  EXPECT_EQ(started[0].field("interval_max"), "9");
  EXPECT_EQ(started[0].field("threshold"), "12");
  EXPECT_EQ(started[0].field("first_capture_in_s"), "240");

  core->engine->set_online(true);
  EXPECT_EQ(refusal(r), "ALREADY_TRACKING already tracking: stop first");
  EXPECT_EQ(tracker_snapshot(*core).started_at, now) << "the run is untouched";
}

TEST_F(TrackingControl, StopAlwaysStopsAndKeepsWhatTheSnapshotShows) {
  sign_in();
  fakes.permissions->ready = false;
  ASSERT_NE(refusal(request()), "started");
  ASSERT_EQ(state(), TrackerState::BlockedPermissions);
  fakes.delivery->clear();
  EXPECT_EQ(tracker_stop(*core, StopReason::User).state, TrackerState::Stopped);
  EXPECT_EQ(fakes.delivery->names(), std::vector<std::string>{"quorvel://tracker-state"});

  fakes.permissions->ready = true;
  ASSERT_EQ(refusal(request()), "started");
  auto snap = tracker_stop(*core, StopReason::UpdateRequired);
  EXPECT_EQ(snap.state, TrackerState::UpdateRequired);
  EXPECT_EQ(snap.target, request().target);
  EXPECT_EQ(snap.started_at, std::nullopt);
  EXPECT_EQ(snap.next_capture_at, std::nullopt);
  EXPECT_TRUE(core->engine->lock()->settings);
}

TEST_F(TrackingControl, AuthSetRefusesBadCredentialsWithoutEchoingThem) {
  struct Case {
    CoreAuth auth;
    std::string channel;
    const char* expected;  // nullptr: accepted
  };
  const char* url_message =
      "apiBaseUrl must be an https URL (http://localhost only in beta and staging builds)";
  auto blank_token = auth();
  blank_token.access_token = Secret("  ");
  auto no_device = auth();
  no_device.device_id = "";
  const Case cases[] = {
      {blank_token, "stable", "accessToken is required"},
      {no_device, "stable", "userId, organisationId and deviceId are required"},
      {auth("u1", ""), "stable", "userId, organisationId and deviceId are required"},
      {auth("u1", "o1", "http://localhost:8080"), "stable", url_message},
      {auth("u1", "o1", "http://localhost:8080"), "beta", nullptr},
      {auth("u1", "o1", "http://127.0.0.1/api"), "staging", nullptr},
      {auth("u1", "o1", "http://example.com"), "beta", url_message},
      {auth("u1", "o1", "  https://api.example.com/v1  "), "stable", nullptr},
      {auth("u1", "o1", "HTTPS://API.example.com"), "stable", nullptr},
      {auth("u1", "o1", "https://"), "stable", url_message},
      {auth("u1", "o1", "api.example.com"), "stable", url_message},
      {auth("u1", "o1", "ftp://api.example.com"), "stable", url_message},
      {auth("u1", "o1", "https://exa mple.com"), "stable", url_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.api_base_url + " on " + c.channel);
    core->channel = c.channel;
    core->credentials.set(std::nullopt);
    auto result = auth_set(*core, c.auth);
    if (!c.expected) {
      EXPECT_TRUE(result);
      EXPECT_EQ(core->credentials.get(), c.auth);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BridgeError(ErrorCode::InvalidArgument, c.expected));
    EXPECT_EQ(core->credentials.get(), std::nullopt) << "the old credentials stay";
  }
  for (const auto& line : logs.events())
    for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(kToken), std::string::npos);
}

TEST_F(TrackingControl, AuthSetHandsTheCredentialsOnAndAnnouncesTheQueue) {
  const auto a = auth("u1", "o1", " https://api.example.com ");
  fakes.delivery->clear();
  ASSERT_TRUE(auth_set(*core, a));
  EXPECT_EQ(connectivity->origins, std::vector<std::string>{" https://api.example.com "})
      << "as received";
  ASSERT_EQ(uploader->calls.size(), 1u);
  EXPECT_EQ(uploader->calls[0], a);
  EXPECT_EQ(core->credentials.get(), a);
  EXPECT_EQ(fakes.delivery->names(), std::vector<std::string>{"quorvel://queue"});
  EXPECT_EQ(core->engine->lock()->identity, (engine::Identity{"u1", "o1"}));

  fakes.sink->status_error = queue::QueueStoreError::db("locked");
  EXPECT_TRUE(auth_set(*core, a));
  auto warned = logs.with_message("queue status unavailable after auth_set");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("code"), "INTERNAL");

  auth_clear(*core);
  EXPECT_EQ(core->credentials.get(), std::nullopt);
  EXPECT_EQ(uploader->calls.back(), std::nullopt);
  EXPECT_EQ(connectivity->origins.size(), 2u) << "the monitor keeps its last base";
}

TEST_F(TrackingControl, AnotherOrganisationStopsTheRunTheSameUserKeepsIt) {
  sign_in();
  ASSERT_EQ(refusal(request()), "started");
  ASSERT_TRUE(auth_set(*core, auth("u1", "o1", "https://other.example.com")));
  EXPECT_EQ(state(), TrackerState::Offline);

  auth_clear(*core);
  EXPECT_EQ(state(), TrackerState::Offline) << "a sign-out leaves the run going";
  tracker_stop(*core, StopReason::User);
  EXPECT_EQ(refusal(request()), "NOT_SIGNED_IN auth_set first");

  sign_in();
  ASSERT_EQ(refusal(request()), "started");
  ASSERT_TRUE(auth_set(*core, auth("u1", "o2")));
  EXPECT_EQ(state(), TrackerState::Stopped);
  EXPECT_EQ(refusal(request()), "started") << "the new identity can start";
  EXPECT_EQ(core->engine->lock()->run->organisation_id, "o2");
}

// One computer, several accounts in turn: what u1 of o1 ran is never offered to anyone else,
// and comes back when u1 of o1 signs in again.
TEST_F(TrackingControl, TheLastTargetIsOfferedOnlyToItsOwnUserAndOrganisation) {
  sign_in();
  ASSERT_EQ(refusal(request()), "started");
  struct Case {
    std::optional<CoreAuth> who;  // nullopt: signed out
    bool shown;
  };
  const Case cases[] = {
      {auth("u2", "o2"), false},  // another organisation: the run stops, its target goes
      {auth("u1", "o1"), true},   // the owner again
      {auth("u1", "o2"), false},  // the same user in another organisation
      {auth("u2", "o1"), false},  // another user of the same organisation
      {std::nullopt, false},      // signed out
      {auth("u1", "o1"), true},
  };
  bool was_shown = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who ? c.who->user_id + "/" + c.who->organisation_id : "signed out");
    fakes.delivery->clear();
    if (c.who) {
      ASSERT_TRUE(auth_set(*core, *c.who));
    } else {
      auth_clear(*core);
    }
    const auto snap = tracker_snapshot(*core);
    EXPECT_EQ(snap.state, TrackerState::Stopped);
    EXPECT_EQ(snap.target.has_value(), c.shown);
    if (!c.shown) {
      EXPECT_EQ(snap.last_capture_at, std::nullopt);
    }
    // the screen hears of a change at once
    std::vector<bool> announced;
    for (const auto& e : fakes.delivery->events())
      if (e.name == "quorvel://tracker-state") announced.push_back(!e.payload["target"].is_null());
    if (c.shown != was_shown) {
      ASSERT_FALSE(announced.empty());
      EXPECT_EQ(announced.back(), c.shown);
    }
    was_shown = c.shown;
  }
  ASSERT_TRUE(auth_set(*core, auth("u2", "o2")));
  ASSERT_EQ(refusal(request()), "started");
  EXPECT_EQ(core->engine->lock()->run->user_id, "u2") << "a new start is the signed-in user's";
}

TEST_F(TrackingControl, ConcurrentStartsHaveExactlyOneWinner) {
  sign_in();
  constexpr int kThreads = 8;
  std::barrier sync(kThreads);
  std::atomic<int> started{0}, already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      sync.arrive_and_wait();
      auto r = tracker_start(*core, request());
      if (r)
        ++started;
      else if (r.error().code() == ErrorCode::AlreadyTracking)
        ++already;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(already.load(), kThreads - 1);
  EXPECT_EQ(fakes.input->starts, 1);
}

TEST_F(TrackingControl, AThreadThrowingUnderTheEngineLockLeavesTheEngineUsable) {
  sign_in();
  util::WorkerPool pool(1);
  CommandDispatcher dispatcher(core, pool);
  fakes.input->on_start = [] { throw std::runtime_error("input backend crashed"); };
  auto args =
      json::Json::parse(R"({"request":{"target":{"projectId":"p","projectName":"P","taskLabel":"T"},
    "settings":[5,5,0,false,false,"2.0.0","c"],"consent":{"version":"1","acceptedAt":"now"}}})");
  auto answer = dispatcher.invoke_and_wait("tracker_start", args);
  ASSERT_TRUE(std::holds_alternative<BridgeError>(answer));
  EXPECT_EQ(std::get<BridgeError>(answer), BridgeError(ErrorCode::Internal, "command failed"));

  fakes.input->on_start = nullptr;
  answer = dispatcher.invoke_and_wait("tracker_snapshot", json::Json::object());
  ASSERT_TRUE(std::holds_alternative<OrderedJson>(answer));
  answer = dispatcher.invoke_and_wait("tracker_start", args);
  ASSERT_TRUE(std::holds_alternative<OrderedJson>(answer));
  EXPECT_EQ(std::get<OrderedJson>(answer)["state"], "offline");
}

TEST_F(TrackingControl, QuitStopsWaitsForTheCaptureThenCheckpoints) {
  sign_in();
  ASSERT_EQ(refusal(request()), "started");
  engine::Scheduler scheduler(core->engine);
  std::mutex m;
  std::condition_variable cv;
  bool in_capture = false, release = false;
  fakes.screen->during_capture = [&] {
    std::unique_lock lock(m);
    in_capture = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  fakes.clock->advance(5 * kMinute);
  std::thread tick([&] { scheduler.pass(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return in_capture; });
  }
  std::thread releaser([&] {
    // let the quit begin its wait, then let the capture finish
    while (core->engine->snapshot().state != TrackerState::Stopped) std::this_thread::yield();
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  });
  EXPECT_TRUE(prepare_quit(*core));
  releaser.join();
  tick.join();
  EXPECT_EQ(fakes.sink->operations,
            (std::vector<std::string>{"status", "insert", "status", "checkpoint"}));
  EXPECT_EQ(state(), TrackerState::Stopped);
  EXPECT_TRUE(logs.with_message("a capture was still running at quit").empty());
}

TEST_F(TrackingControl, QuitGoesOnWithoutACaptureThatOutlastsTheLimit) {
  core->engine->lock()->capture_in_progress = true;  // a tick that never ends
  EXPECT_TRUE(prepare_quit(*core, std::chrono::milliseconds{1}));
  auto warned = logs.with_message("a capture was still running at quit");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quorvel_desktop_lib::core");
  EXPECT_EQ(fakes.sink->operations, std::vector<std::string>{"checkpoint"});
}

// --- the whole road, through set-up and the command surface ----------------------------------

std::string g_home;
std::optional<std::string> test_env(const char* name) {
  if (std::string_view(name) == "HOME") return g_home;
  return std::nullopt;
}

TEST(EndToEnd, SignedInCoreTracksAndQueuesACapture) {
  LogCapture logs;
  testing::TempDir home;
  g_home = home.path().string();
  FakeEnginePorts fakes;
  fakes.random->script({3});
  auto core = setup({.channel = "stable",
                     .delivery = fakes.delivery,
                     .env = test_env,
                     .engine_ports = [&](engine::EnginePorts& p) {
                       p.clock = fakes.clock;
                       p.random = fakes.random;
                       p.input = fakes.input;
                       p.idle = fakes.idle;
                       p.window = fakes.window;
                       p.screen = fakes.screen;
                       p.uploader = fakes.uploader;
                       p.permissions = fakes.permissions;
                     }});
  ASSERT_TRUE(core);
  util::WorkerPool pool(2);
  CommandDispatcher dispatcher(*core, pool);
  auto ok = [&](std::string_view cmd, const char* args) {
    auto answer = dispatcher.invoke_and_wait(cmd, json::Json::parse(args));
    if (auto* e = std::get_if<BridgeError>(&answer)) ADD_FAILURE() << cmd << ": " << e->message();
    return std::holds_alternative<OrderedJson>(answer) ? std::get<OrderedJson>(answer)
                                                       : OrderedJson();
  };

  EXPECT_EQ(ok("auth_set", R"({"auth":{"accessToken":"tok","expiresAt":1900000000000,
      "apiBaseUrl":"https://api.example.com","userId":"u1","organisationId":"o1","deviceId":"d1"}})"),
            OrderedJson(nullptr));
  auto started = ok("tracker_start", R"({"request":{
      "target":{"projectId":"p1","projectName":"Project","taskId":"t1","taskLabel":"Task"},
      "settings":{"captureIntervalMinMinutes":1,"captureIntervalMaxMinutes":5,"minActivityThreshold":2,
                  "captureAllMonitors":false,"blurScreenshots":true,"minSupportedVersion":"2.0","configVersion":"c"},
      "consent":{"version":"1","acceptedAt":"2024-05-01T10:00:00.000Z"}}})");
  EXPECT_EQ(started["state"], "offline");
  const std::int64_t t0 = fakes.clock->now_ms();
  EXPECT_EQ(started["nextCaptureAt"], t0 + 3 * kMinute);

  fakes.input->add(1, 1);
  fakes.clock->advance(3 * kMinute);
  (*core)->engine->wake_scheduler();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fakes.delivery->names().size() < 5) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no capture was queued";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fakes.screen->last_blur);
  auto stopped = ok("tracker_stop", R"({"reason":"user"})");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["lastCaptureAt"], t0 + 3 * kMinute);

  const auto events = fakes.delivery->events();
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "quorvel://queue", "quorvel://tracker-state", "quorvel://capture",
                       "quorvel://queue", "quorvel://tracker-state", "quorvel://tracker-state"}));
  EXPECT_EQ(events[2].payload["userId"], "u1");
  EXPECT_EQ(events[2].payload["projectId"], "p1");
  EXPECT_EQ(events[2].payload["keyboardCount"], 1);
  EXPECT_EQ(events[3].payload["pending"], 1);
  auto status = (*core)->queue->status("u1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending, 1u) << "the capture is in the queue on disk";
  EXPECT_EQ(events[5].payload["state"], "stopped");
  EXPECT_EQ(logs.with_message("capture queued").size(), 1u);
  EXPECT_EQ(fakes.uploader->wakes.load(), 1);
}

// After a restart the screen can say when and why tracking stopped last time: to the account
// that was tracking, once; a run the program never saw end counts as ended when it was last
// known to work.
TEST(EndToEnd, ARestartTellsTheTrackingAccountOnceWhenAndWhyTrackingStopped) {
  LogCapture logs;
  testing::TempDir home;
  g_home = home.path().string();
  FakeEnginePorts fakes;
  auto start_core = [&] {
    return setup({.channel = "stable",
                  .delivery = fakes.delivery,
                  .env = test_env,
                  .engine_ports = [&](engine::EnginePorts& p) {
                    p.clock = fakes.clock;
                    p.random = fakes.random;
                    p.input = fakes.input;
                    p.idle = fakes.idle;
                    p.window = fakes.window;
                    p.screen = fakes.screen;
                    p.uploader = fakes.uploader;
                    p.permissions = fakes.permissions;
                  }});
  };
  auto sign_in = [](Core& core, const char* user, const char* org) {
    ASSERT_TRUE(auth_set(core, auth(user, org)));
  };
  struct Case {
    const char* name;
    std::function<void(Core&)> end;  // how the first start's run ends
    std::string reason;
  };
  const Case cases[] = {
      {"quit", [](Core& c) { ASSERT_TRUE(prepare_quit(c)); }, "quit"},
      {"captures refused", [](Core& c) { tracker_stop(c, StopReason::CapturesRefused); },
       "captures-refused"},
      {"another account signed in", [&](Core& c) { sign_in(c, "u1", "o2"); }, "account-change"},
      {"killed", [](Core&) {}, "ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t started_at = 0, stopped_at = 0;
    {
      auto first = start_core();
      ASSERT_TRUE(first);
      sign_in(**first, "u1", "o1");
      auto run = tracker_start(**first, request());
      ASSERT_TRUE(run);
      started_at = *run->started_at;
      fakes.clock->advance(4 * kMinute);  // before the first capture is due
      stopped_at = c.reason == "ended" ? started_at : fakes.clock->now_ms();
      c.end(**first);
    }
    auto second = start_core();
    ASSERT_TRUE(second);
    util::WorkerPool pool(1);
    CommandDispatcher dispatcher(*second, pool);
    auto last_stop = [&] {
      auto answer = dispatcher.invoke_and_wait("tracker_last_stop", json::Json::object());
      return std::holds_alternative<OrderedJson>(answer) ? std::get<OrderedJson>(answer).dump()
                                                         : std::string("error");
    };
    EXPECT_EQ(last_stop(), "null") << "signed out";
    sign_in(**second, "u2", "o1");
    EXPECT_EQ(last_stop(), "null") << "another account";
    sign_in(**second, "u1", "o1");
    EXPECT_EQ(last_stop(), fmt::format(R"({{"reason":"{}","stoppedAt":{},"startedAt":{}}})",
                                       c.reason, stopped_at, started_at));
    EXPECT_EQ(last_stop(), "null") << "once";
  }
}

}  // namespace
}  // namespace quorvel
