// The operational trail as the organisation reads it: every diagnostics event, made by the code
// that makes it in the program, becomes the report "diag: <module>: <message>" with its fields.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "devserver_process.hpp"
#include "reports/reports.hpp"
#include "shell/placement.hpp"
#include "testing/fake_ports.hpp"
#include "testing/temp_dir.hpp"
#include "util/http.hpp"
#include "util/time.hpp"

namespace quorvel {
namespace {

using testing::DevServerProcess;

// The reports the diagnostics events become, composed as the collector composes them.
class TrailRecorder {
 public:
  TrailRecorder() {
    diag::init(std::nullopt, "0.0.0-test");
    diag::set_collector([shared = shared_](const diag::Record& r) {
      if (reports::classify(r.level, r.target) != reports::Recording::Diagnostics) return;
      std::lock_guard lock(shared->mutex);
      shared->reports.push_back(reports::compose_report(r, true));
      shared->cv.notify_all();
    });
  }
  ~TrailRecorder() { diag::set_collector(nullptr); }

  // The first report whose message ends in ": <message>", waiting for it to come.
  std::optional<reports::DiagnosticReport> wait_for(const std::string& message) {
    std::unique_lock lock(shared_->mutex);
    std::optional<reports::DiagnosticReport> found;
    shared_->cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& r : shared_->reports)
        if (r.message.ends_with(": " + message)) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<reports::DiagnosticReport> reports;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

std::map<std::string, std::string> g_env;
std::optional<std::string> test_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? std::nullopt : std::optional(it->second);
}

util::HttpResponse post(util::HttpClient& http, const std::string& url, const std::string& body,
                        const std::string& control_token = {}) {
  util::HttpRequest request{.method = "POST", .url = url, .body = body};
  request.headers.push_back({"Content-Type", "application/json"});
  if (!control_token.empty()) request.headers.push_back({"X-Control-Token", control_token});
  auto answer = http.send(request);
  EXPECT_TRUE(answer);
  return answer ? *answer : util::HttpResponse{};
}

TEST(OperationalTrail, EveryDiagnosticsEventReportsItsModuleAndFields) {
  TrailRecorder trail;
  auto started = DevServerProcess::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  auto http = *util::HttpClient::create({.user_agent = "Quorvel-Desktop/test"});
  const nlohmann::json login = {{"email", server.value("DEMO_USER_PLAIN")},
                                {"password", server.value("DEMO_PASSWORD")},
                                {"device", {{"installId", "trail-test"}}}};
  auto signed_in = post(*http, server.api_base() + "/auth/desktop/login", login.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto data = nlohmann::json::parse(signed_in.body)["data"];

  testing::TempDir home;
  g_env = {{"HOME", home.path().string()}};
  testing::FakeEnginePorts fakes;
  // captures are taken "now" as the server sees it: the engine's clock starts a little before
  fakes.clock->set(util::now_ms() - 5 * 60'000);
  fakes.random->script({1, 1, 1});
  auto core = setup({.channel = "beta",
                     .delivery = fakes.delivery,
                     .env = test_env,
                     .engine_ports = [&](engine::EnginePorts& p) {
                       p.clock = fakes.clock;
                       p.random = fakes.random;
                       p.input = fakes.input;
                       p.idle = fakes.idle;
                       p.window = fakes.window;
                       p.screen = fakes.screen;
                       p.permissions = fakes.permissions;
                     }});
  ASSERT_TRUE(core) << core.error();
  util::WorkerPool pool(2);
  CommandDispatcher dispatcher(*core, pool);
  auto call = [&](std::string_view cmd, const json::Json& args) {
    auto answer = dispatcher.invoke_and_wait(cmd, args);
    if (auto* e = std::get_if<BridgeError>(&answer)) ADD_FAILURE() << cmd << ": " << e->message();
  };
  call("auth_set", {{"auth",
                     {{"accessToken", data["accessToken"]},
                      {"expiresAt", util::now_ms() + 600'000},
                      {"apiBaseUrl", server.api_base()},
                      {"userId", data["user"]["id"]},
                      {"organisationId", data["organisation"]["id"]},
                      {"deviceId", data["deviceId"]}}}});
  call("tracker_start",
       {{"request",
         {{"target",
           {{"projectId", server.value("DEMO_PROJECT_ID")},
            {"projectName", "Website redesign"},
            {"taskId", server.value("DEMO_TASK_ID")},
            {"taskLabel", "Landing page"}}},
          {"settings",
           {{"captureIntervalMinMinutes", 1},
            {"captureIntervalMaxMinutes", 1},
            {"minActivityThreshold", 2},
            {"captureAllMonitors", false},
            {"blurScreenshots", false},
            {"minSupportedVersion", "2.0.0"},
            {"configVersion", "c"}}},
          {"consent", {{"version", "1"}, {"acceptedAt", "2024-05-01T10:00:00.000Z"}}}}}});
  // One capture moment: the clock moves to it, and the tick is over once the next interval
  // is drawn.
  auto tick = [&](std::uint64_t keyboard, std::uint64_t mouse) {
    auto next = [&] { return (*core)->engine->snapshot().next_capture_at.value_or(0); };
    const std::int64_t due = next();
    fakes.input->add(keyboard, mouse);
    fakes.clock->set(due);
    (*core)->engine->wake_scheduler();
    for (int i = 0; i < 3000 && next() <= due; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(next(), due) << "the capture moment passed without a tick";
  };
  tick(1, 0);  // below the threshold
  ASSERT_TRUE(trail.wait_for("interval skipped: below the activity threshold"));
  tick(1, 1);  // taken, then uploaded
  ASSERT_TRUE(trail.wait_for("capture uploaded"));
  const nlohmann::json fault = {{"route", "POST /api/v1/organisations/*/activities"},
                                {"status", 503},
                                {"code", "SERVICE_UNAVAILABLE"},
                                {"message", "test fault"}};
  ASSERT_EQ(post(*http, server.base_url() + "/__control/faults", fault.dump(),
                 server.value("CONTROL_TOKEN"))
                .status,
            201);
  tick(2, 0);  // taken, and the server is unwell
  ASSERT_TRUE(trail.wait_for("upload will be retried"));
  shell::log_placement(*shell::plan_placement({.scale = 2,
                                               .work_area_height = 2000,
                                               .outer_height = 1356,
                                               .inner_width = 920,
                                               .inner_height = 1300}));
  call("tracker_stop", {{"reason", "user"}});

  struct Row {
    std::string message;
    std::string report;
    std::vector<std::string> fields;
  };
  const Row rows[] = {
      {"app started", "diag: core: app started", {"version"}},
      {"tracking started",
       "diag: core: tracking started",
       {"state", "interval_min", "interval_max", "threshold", "first_capture_in_s"}},
      {"interval skipped: below the activity threshold",
       "diag: engine: interval skipped: below the activity threshold",
       {"keyboard", "mouse", "threshold", "hooks_running"}},
      {"capture queued", "diag: engine: capture queued", {"keyboard", "mouse", "interval_minutes"}},
      {"capture uploaded", "diag: queue::uploader: capture uploaded", {"attempts"}},
      {"upload will be retried",
       "diag: queue::uploader: upload will be retried",
       {"attempts", "reason", "network"}},
      {"window placement",
       "diag: shell: window placement",
       {"work_area_height", "window_height", "scale_percent"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto report = trail.wait_for(row.message);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->message, row.report);
    EXPECT_EQ(report->level, "warning");
    std::vector<std::string> fields;
    for (const auto& [name, value] : report->context.items()) fields.push_back(name);
    auto expected = row.fields;
    expected.push_back("os");
    EXPECT_EQ(fields, expected);
  }
}

}  // namespace
}  // namespace quorvel
