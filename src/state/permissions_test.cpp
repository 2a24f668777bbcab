/*
 * Tests display detection against a fake environment, the Linux provider's JSON report and its
 * no-op request and settings calls, the input-count policy, and PermissionsService around a
 * provider the tests switch between granted and denied. A recording delivery captures each event
 * name and payload, and the fixture's hook appends each ready value. Each service test checks what
 * was stored, emitted and passed to the engine after each call.
 */
#include "state/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::state {
namespace {

// The map is copied into the lambda. A missing name reads as nullopt, while a key present with ""
// yields an empty string, which detection treats like unset.
EnvFn env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DisplayServer, DetectedFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    DisplayServer expected;
  };
  // The "x11" session-type case shows only the value "wayland" matters in XDG_SESSION_TYPE, and
  // the set-but-empty case shows empty variables fall through to None.
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, DisplayServer::X11},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, DisplayServer::X11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, DisplayServer::Wayland},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, DisplayServer::Wayland},  // XWayland
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, DisplayServer::Wayland},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, DisplayServer::None},
      {{}, DisplayServer::None},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_display_server(env_of(c.env)), c.expected);
}

TEST(LinuxPermissions, ReportByDisplayServer) {
  struct Case {
    DisplayServer server;
    const char* json;
  };
  // The expected strings fix the exact key order and the null displayServer for None, so any
  // change in how the report is encoded breaks these comparisons.
  const Case cases[] = {
      {DisplayServer::X11,
       R"({"platform":"LINUX","displayServer":"x11","items":[],"limitations":[],"ready":true,"restartRequired":false})"},
      {DisplayServer::Wayland,
       R"({"platform":"LINUX","displayServer":"wayland","items":[],"limitations":["input-counts","active-window","screenshot-portal"],"ready":true,"restartRequired":false})"},
      {DisplayServer::None,
       R"({"platform":"LINUX","displayServer":null,"items":[],"limitations":[],"ready":true,"restartRequired":false})"},
  };
  for (const auto& c : cases) {
    LinuxPermissionsProvider provider(c.server);
    EXPECT_EQ(to_json(provider.report()).dump(), c.json);
    // nothing to grant: a request answers the same fresh report, settings open nothing
    for (auto kind : {PermissionKind::ScreenRecording, PermissionKind::Accessibility,
                      PermissionKind::InputMonitoring}) {
      auto asked = provider.request(kind);
      ASSERT_TRUE(asked);
      EXPECT_EQ(*asked, provider.report());
      EXPECT_TRUE(provider.open_settings(kind));
    }
  }
}

TEST(LinuxPermissions, InputCountsOffOnWayland) {
  EXPECT_TRUE(input_counts_policy(DisplayServer::X11).counts_enabled);
  EXPECT_TRUE(input_counts_policy(DisplayServer::X11).threshold_enforced);
  EXPECT_FALSE(input_counts_policy(DisplayServer::Wayland).counts_enabled);
  EXPECT_FALSE(input_counts_policy(DisplayServer::Wayland).threshold_enforced);
}

// --- the service around the provider -------------------------------------------------------

class RecordingDelivery final : public EventDelivery {
 public:
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// A provider whose verdict the test changes, as a user would in the system's settings.
class SwitchableProvider final : public PermissionsProvider {
 public:
  // The report depends only on granted. Two calls with the same flag therefore compare equal and
  // recheck stays silent, while flipping the flag changes both the item's state and ready.
  PermissionsReport report() override {
    PermissionsReport r;
    r.platform = "LINUX";
    r.items = {{PermissionKind::ScreenRecording,
                granted ? PermissionState::Granted : PermissionState::Denied, true}};
    r.ready = granted;
    return r;
  }
  PermissionsResult<PermissionsReport> request(PermissionKind) override {
    // With fail set, request returns a Request error without a report, so the tests can show a
    // failed request leaves nothing stored or emitted.
    if (fail)
      return std::unexpected(
          PermissionsError(PermissionsError::Kind::Request, "could not open System Settings"));
    return report();
  }
  PermissionsResult<void> open_settings(PermissionKind) override {
    // Counted so the test can confirm the service passes open_settings straight through.
    ++opened;
    return {};
  }
  bool granted = true;
  bool fail = false;
  int opened = 0;
};

struct ServiceFixture {
  ServiceFixture() {
    // Delivery is attached before any service call so every emitted event lands in
    // delivery->events.
    events->set_delivery(delivery);
    service.set_changed_hook([this](bool ready) { hook_calls.push_back(ready); });
  }
  std::shared_ptr<SwitchableProvider> provider = std::make_shared<SwitchableProvider>();
  std::shared_ptr<RecordingDelivery> delivery = std::make_shared<RecordingDelivery>();
  std::shared_ptr<EventSink> events = std::make_shared<EventSink>();
  // Members initialise in declaration order, so provider and events already exist when the service
  // is built from them.
  PermissionsService service{provider, events};
  std::vector<bool> hook_calls;
};

TEST(PermissionsService, GetKeepsTheReportAndTellsTheEngineWithoutAnEvent) {
  ServiceFixture f;
  f.provider->granted = false;
  // A denied report from get reaches the hook as false, but no event is delivered.
  auto report = f.service.get();
  EXPECT_FALSE(report.ready);
  EXPECT_EQ(f.service.last_report(), report);
  EXPECT_EQ(f.hook_calls, std::vector<bool>{false});
  EXPECT_TRUE(f.delivery->events.empty());
}

TEST(PermissionsService, RequestEmitsAndTellsTheEngineOnlyOnSuccess) {
  ServiceFixture f;
  auto report = f.service.request(PermissionKind::ScreenRecording);
  ASSERT_TRUE(report);
  ASSERT_EQ(f.delivery->events.size(), 1u);
  EXPECT_EQ(f.delivery->events[0].first, "quorvel://permissions");
  // The payload is the JSON of the returned report, so the event and the return value describe the
  // same state.
  EXPECT_EQ(f.delivery->events[0].second, to_json(*report).dump());
  EXPECT_EQ(f.hook_calls, std::vector<bool>{true});

  f.provider->fail = true;
  auto failed = f.service.request(PermissionKind::Accessibility);
  ASSERT_FALSE(failed);
  // The failing provider's Request error maps to Internal. The unchanged event count and hook
  // calls below show nothing was announced.
  EXPECT_EQ(to_bridge(failed.error()).code(), ErrorCode::Internal);
  EXPECT_EQ(f.delivery->events.size(), 1u);
  EXPECT_EQ(f.hook_calls.size(), 1u);
}

TEST(PermissionsService, OpenSettingsKeepsAndEmitsNothing) {
  ServiceFixture f;
  EXPECT_TRUE(f.service.open_settings(PermissionKind::Accessibility));
  EXPECT_EQ(f.provider->opened, 1);
  EXPECT_EQ(f.service.last_report(), std::nullopt);
  EXPECT_TRUE(f.delivery->events.empty());
  EXPECT_TRUE(f.hook_calls.empty());
}

TEST(PermissionsService, FocusRecheckSpeaksOnlyOfChanges) {
  ServiceFixture f;
  // get seeds last_ so the first recheck compares against a real report rather than nullopt, which
  // would count as a change; clearing drops get's own hook call.
  f.service.get();
  f.hook_calls.clear();
  EXPECT_FALSE(f.service.recheck());  // unchanged: silent
  EXPECT_TRUE(f.delivery->events.empty());
  EXPECT_TRUE(f.hook_calls.empty());

  f.provider->granted = false;  // withdrawn while the window was in the background
  EXPECT_TRUE(f.service.recheck());
  EXPECT_EQ(f.delivery->events.size(), 1u);
  EXPECT_EQ(f.hook_calls, std::vector<bool>{false});
  // A second recheck with the grant still withdrawn is silent, which shows the previous recheck
  // stored the new report.
  EXPECT_FALSE(f.service.recheck());
  EXPECT_EQ(f.delivery->events.size(), 1u);

  f.provider->granted = true;
  EXPECT_TRUE(f.service.recheck());
  EXPECT_EQ(f.hook_calls, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quorvel::state
