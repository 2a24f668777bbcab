/*
 * Tests the Wayland report on a sway session with every route and on a bare GNOME session, plus
 * the request path, desktop-family parsing and the input counts policy. sway_facts varies only the
 * screen state and input readability, and find looks up a capability entry by name.
 */
#include "state/wayland_permissions.hpp"

#include <gtest/gtest.h>

namespace quorvel::state {
namespace {

WaylandSessionFacts sway_facts(PermissionState screen, bool input) {
  WaylandSessionFacts f;
  f.desktop = "sway";
  f.screen_route = "ScreenCast portal";
  // Both answers are captured by value, so each provider built from these facts sees fixed
  // answers.
  f.screen_state = [screen] { return screen; };
  f.input_readable = [input] { return input; };
  f.idle_route = "ext-idle-notify-v1";
  f.window_route = "wlr-foreign-toplevel-management";
  f.tray_host = [] { return true; };
  return f;
}

// Gives null when the name is absent; the tests dereference the result directly, so every name
// they look up must be in the report.
const CapabilityReport* find(const PermissionsReport& r, std::string_view capability) {
  for (const auto& c : r.capabilities)
    if (c.capability == capability) return &c;
  return nullptr;
}

TEST(WaylandPermissions, TheScreenGrantGatesTrackingAndInputIsOptional) {
  struct Case {
    PermissionState screen;
    bool input;
    bool ready;
    const char* screenshots;
    const char* input_counts;
  };
  // Each row gives the screen state, input readability, expected ready, and the expected statuses
  // of screenshots and input-counts. Row two shows unreadable input keeps ready true; the last two
  // rows show any screen state but Granted clears it.
  const Case cases[] = {
      {PermissionState::Granted, true, true, "available", "available"},
      {PermissionState::Granted, false, true, "available", "needs-permission"},
      {PermissionState::NotDetermined, true, false, "needs-permission", "available"},
      {PermissionState::Denied, true, false, "needs-permission", "available"},
  };
  for (const auto& c : cases) {
    WaylandPermissionsProvider provider(sway_facts(c.screen, c.input));
    const auto r = provider.report();
    EXPECT_EQ(r.display_server, "wayland");
    EXPECT_EQ(r.desktop, "sway");
    // Exactly two items, screen recording first and input monitoring second.
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0], (PermissionItem{PermissionKind::ScreenRecording, c.screen, true}));
    EXPECT_EQ(r.items[1].kind, PermissionKind::InputMonitoring);
    EXPECT_FALSE(r.items[1].required);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_EQ(find(r, "screenshots")->status, c.screenshots);
    EXPECT_EQ(find(r, "input-counts")->status, c.input_counts);
    // A next step exists exactly when the input devices are unreadable.
    EXPECT_EQ(find(r, "input-counts")->next_step.has_value(), !c.input);
    // Every other route is present in these facts, so input-counts is the only limitation that can
    // appear.
    EXPECT_EQ(r.limitations,
              c.input ? std::vector<std::string>{} : std::vector<std::string>{"input-counts"});
  }
}

// No screen route, screen state or window route is set, so the screen item is Unsupported; the
// desktop "GNOME" selects the GNOME texts.
TEST(WaylandPermissions, GnomeWithoutPortalWindowListOrTrayHost) {
  WaylandSessionFacts f;
  f.desktop = "GNOME";
  f.input_readable = [] { return false; };
  f.idle_route = "org.gnome.Mutter.IdleMonitor";
  f.tray_host = [] { return false; };
  WaylandPermissionsProvider provider(std::move(f));
  const auto r = provider.report();
  EXPECT_EQ(r.items[0].state, PermissionState::Unsupported);
  EXPECT_FALSE(r.ready);
  // The limitations follow report()'s order of checks; idle-time is absent because an idle route
  // is given.
  EXPECT_EQ(r.limitations, (std::vector<std::string>{"input-counts", "active-window", "tray"}));
  EXPECT_EQ(find(r, "screenshots")->status, "impossible");
  EXPECT_EQ(find(r, "idle-time")->route, "org.gnome.Mutter.IdleMonitor");
  EXPECT_NE(find(r, "active-window")->next_step->find("GNOME"), std::string::npos);
  EXPECT_NE(find(r, "tray")->next_step->find("AppIndicator"), std::string::npos);
  // the X11 shape is untouched: the two keys exist only for Wayland
  const auto json = to_json(r).dump();
  // Checks the serialized key order: desktop and capabilities come right after restartRequired.
  EXPECT_NE(json.find(R"("restartRequired":false,"desktop":"GNOME","capabilities":[)"),
            std::string::npos);
}

TEST(WaylandPermissions, RequestAsksThePortalOnlyForTheScreen) {
  int asked = 0;
  PermissionState screen = PermissionState::NotDetermined;
  auto f = sway_facts(screen, false);
  // The lambda reads the local screen by reference, so the grant made inside request_screen shows
  // in the report that request returns.
  f.screen_state = [&] { return screen; };
  f.request_screen = [&]() -> std::optional<std::string> {
    ++asked;
    screen = PermissionState::Granted;
    return std::nullopt;
  };
  WaylandPermissionsProvider provider(std::move(f));
  // Input monitoring returns a report without calling the portal, so asked stays 0.
  auto other = provider.request(PermissionKind::InputMonitoring);
  ASSERT_TRUE(other);
  EXPECT_EQ(asked, 0);
  auto r = provider.request(PermissionKind::ScreenRecording);
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, 1);
  // Ready because request_screen set the state to Granted before report() ran.
  EXPECT_TRUE(r->ready);

  auto broken = sway_facts(PermissionState::NotDetermined, false);
  // A returned text makes request fail with a Request error instead of returning a report.
  broken.request_screen = [] { return std::optional<std::string>("no session bus"); };
  WaylandPermissionsProvider failing(std::move(broken));
  auto failed = failing.request(PermissionKind::ScreenRecording);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PermissionsErrorKind::Request);
}

TEST(WaylandPermissions, DesktopFamilyFromTheCurrentDesktop) {
  EXPECT_EQ(desktop_family("ubuntu:GNOME"), DesktopFamily::Gnome);
  EXPECT_EQ(desktop_family("KDE"), DesktopFamily::Kde);
  EXPECT_EQ(desktop_family("sway"), DesktopFamily::Wlroots);
  EXPECT_EQ(desktop_family("GNOME-Classic:GNOME"), DesktopFamily::Gnome);
  EXPECT_EQ(desktop_family("XFCE"), DesktopFamily::Other);
  // A match inside an entry's text does not count; only a whole entry does.
  EXPECT_EQ(desktop_family("xGNOMEx"), DesktopFamily::Other);
}

// Per these expectations, readable input enables counts and the threshold without idle-based
// activity. Unreadable input with the second argument true keeps the threshold and judges activity
// from idle. Both false turns all three off.
TEST(LinuxPermissions, WaylandCountsPolicy) {
  const auto readable = wayland_input_counts_policy(true, true);
  EXPECT_TRUE(readable.counts_enabled && readable.threshold_enforced);
  EXPECT_FALSE(readable.activity_from_idle);
  const auto idle = wayland_input_counts_policy(false, true);
  EXPECT_FALSE(idle.counts_enabled);
  EXPECT_TRUE(idle.threshold_enforced && idle.activity_from_idle);
  const auto none = wayland_input_counts_policy(false, false);
  EXPECT_FALSE(none.counts_enabled || none.threshold_enforced || none.activity_from_idle);
}

}  // namespace
}  // namespace quorvel::state
