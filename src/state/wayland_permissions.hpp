#pragma once
// The permissions report of a Wayland session. What a program may see there depends on the
// desktop, so the report names the desktop and says, for each capability, whether it is
// available, needs the user's permission, or is impossible here, with the user's next step:
//
// - screenshots: the desktop portal's grant ("screen-recording", required: no tracking
//   without it); "Allow…" asks through the portal's own dialog;
// - input counts: read access to /dev/input ("input-monitoring", not required: without it
//   the idle route decides whether an interval was active);
// - idle time and the active window: whatever route the session offers, nothing to grant;
// - the tray: a StatusNotifierItem host on the session bus.
//
// The platform pieces that know these answers are handed in at set-up.
#include <functional>
#include <optional>
#include <string>

#include "state/permissions.hpp"

namespace quorvel::state {

enum class DesktopFamily : std::uint8_t { Gnome, Kde, Wlroots, Other };

// From XDG_CURRENT_DESKTOP (a colon-separated list: "ubuntu:GNOME", "KDE", "sway").
DesktopFamily desktop_family(std::string_view current_desktop);
// The first entry of XDG_CURRENT_DESKTOP, or "unknown".
std::string desktop_name(const EnvFn& env);

struct WaylandSessionFacts {
  std::string desktop;  // desktop_name
  // the screen capture route's name ("ScreenCast portal", "Screenshot portal"); nothing
  // when the session has no portal for it
  std::optional<std::string> screen_route;
  // the kept answer: granted, denied (refused or withdrawn) or not-determined
  std::function<PermissionState()> screen_state;
  // asks the user; an error text when the portal could not be asked
  std::function<std::optional<std::string>()> request_screen;
  std::function<bool()> input_readable;
  std::optional<std::string> idle_route;
  std::optional<std::string> window_route;
  std::function<bool()> tray_host;
};

class WaylandPermissionsProvider final : public PermissionsProvider {
 public:
  explicit WaylandPermissionsProvider(WaylandSessionFacts facts) : facts_(std::move(facts)) {}
  PermissionsReport report() override;
  // Screen recording: the portal's dialog (a refusal is an answer: the report shows it).
  // Other kinds have nothing to ask: the report as it is.
  PermissionsResult<PermissionsReport> request(PermissionKind kind) override;
  // No desktop has a settings page for these: nothing is opened.
  PermissionsResult<void> open_settings(PermissionKind kind) override;

 private:
  WaylandSessionFacts facts_;
  std::mutex request_mutex_;  // one portal dialog at a time
};

// Whether a name has an owner on the session bus (false without a bus).
bool session_bus_has_owner(const char* name);

}  // namespace quorvel::state
