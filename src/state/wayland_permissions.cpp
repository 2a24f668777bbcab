/*
 * Builds the Wayland permissions report from the session facts handed in at construction. report()
 * checks five capabilities in a fixed order: screenshots, input counts, idle time, active window,
 * then tray. For each it appends a capability entry, a limitation when the capability is missing,
 * and a permission item for the first two only. The helpers in the anonymous namespace fill the
 * status string of each entry. request() asks the portal only for screen recording, one dialog at
 * a time, and then returns a fresh report; desktop_family and desktop_name read
 * XDG_CURRENT_DESKTOP, and session_bus_has_owner asks the session bus daemon.
 */
#include "state/wayland_permissions.hpp"

#include <gio/gio.h>

namespace quorvel::state {
namespace {

// Matches whole colon-separated entries only, case-sensitively: "ubuntu:GNOME" contains "GNOME",
// but "xGNOMEx" and "GNOME-Classic" do not. An empty list matches nothing.
bool contains(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto colon = list.find(':');
    // For the last entry colon is npos and substr keeps the rest, so that entry is compared before
    // the loop breaks.
    if (list.substr(0, colon) == name) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

// The fields in order are capability, status, route and next step; an available capability has no
// next step.
CapabilityReport available(std::string capability, std::string route) {
  return {std::move(capability), "available", std::move(route), std::nullopt};
}

CapabilityReport needs_permission(std::string capability, std::optional<std::string> route,
                                  std::string next) {
  return {std::move(capability), "needs-permission", std::move(route), std::move(next)};
}

// An impossible capability has no route, only a next step for the user.
CapabilityReport impossible(std::string capability, std::string next) {
  return {std::move(capability), "impossible", std::nullopt, std::move(next)};
}

}  // namespace

DesktopFamily desktop_family(std::string_view current) {
  // The checks run in order, so a list naming both GNOME and KDE counts as GNOME.
  if (contains(current, "GNOME")) return DesktopFamily::Gnome;
  if (contains(current, "KDE")) return DesktopFamily::Kde;
  for (auto name : {"sway", "wlroots", "Hyprland", "river", "Wayfire", "labwc", "niri"})
    if (contains(current, name)) return DesktopFamily::Wlroots;
  return DesktopFamily::Other;
}

std::string desktop_name(const EnvFn& env) {
  auto v = env("XDG_CURRENT_DESKTOP");
  if (!v || v->empty()) return "unknown";
  // With no colon, find gives npos and substr(0, npos) keeps the whole value: "ubuntu:GNOME" gives
  // "ubuntu", "sway" gives "sway".
  return v->substr(0, v->find(':'));
}

bool session_bus_has_owner(const char* name) {
  // Errors are discarded; with no session bus the name counts as unowned.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Asks the bus daemon with a 2000 ms timeout; a failed or timed-out call gives a null reply,
  // which also counts as unowned.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  // The connection reference is released right after the call, because only the reply is needed
  // from here on.
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

PermissionsReport WaylandPermissionsProvider::report() {
  const auto family = desktop_family(facts_.desktop);
  PermissionsReport r;
  r.platform = "LINUX";
  r.display_server = "wayland";
  r.desktop = facts_.desktop;

  // screenshots: the portal's grant, required
  PermissionState screen = facts_.screen_route && facts_.screen_state
                               ? facts_.screen_state()
                               : PermissionState::Unsupported;
  // Without a route or a state callback the item is Unsupported; the item is required, so ready
  // ends false in that case.
  r.items.push_back({PermissionKind::ScreenRecording, screen, true});
  // With no portal the status is impossible whatever the state. Otherwise Granted means available,
  // Denied means needs-permission with the refusal text, and any other state means
  // needs-permission with the first-time prompt. That other state is NotDetermined, or Unsupported
  // when screen_state is empty.
  if (!facts_.screen_route)
    r.capabilities.push_back(
        impossible("screenshots",
                   "Install the desktop portal (xdg-desktop-portal) with your desktop's back end "
                   "(xdg-desktop-portal-gnome, -kde or -wlr), then sign in again."));
  else if (screen == PermissionState::Granted)
    r.capabilities.push_back(available("screenshots", *facts_.screen_route));
  else if (screen == PermissionState::Denied)
    r.capabilities.push_back(needs_permission(
        "screenshots", facts_.screen_route,
        "Screen sharing was refused or withdrawn. Choose Allow… and share your screens again."));
  else
    r.capabilities.push_back(needs_permission(
        "screenshots", facts_.screen_route,
        "Choose Allow… and pick the screens to share. Your desktop remembers the choice."));

  // input counts: the devices, not required
  const bool readable = facts_.input_readable && facts_.input_readable();
  // Input monitoring is not required, so unreadable devices lower only this capability and never
  // the ready flag.
  r.items.push_back({PermissionKind::InputMonitoring,
                     readable ? PermissionState::Granted : PermissionState::Denied, false});
  if (readable) {
    r.capabilities.push_back(available("input-counts", "input devices"));
  } else {
    r.limitations.push_back("input-counts");
    // The fallback to idle time is promised in the text only when the session has an idle route.
    r.capabilities.push_back(needs_permission(
        "input-counts", "input devices",
        facts_.idle_route
            ? "Ask your administrator to add your account to the input group, then sign in "
              "again. Until then your activity is judged by your idle time."
            : "Ask your administrator to add your account to the input group, then sign in "
              "again."));
  }

  // Idle time, the active window and the tray have no permission item. They add only a capability
  // entry and, when missing, a limitation, in the order checked.
  if (facts_.idle_route) {
    r.capabilities.push_back(available("idle-time", *facts_.idle_route));
  } else {
    r.limitations.push_back("idle-time");
    r.capabilities.push_back(
        impossible("idle-time",
                   "Your desktop tells apps no idle time; captures are recorded "
                   "without it."));
  }

  if (facts_.window_route) {
    r.capabilities.push_back(available("active-window", *facts_.window_route));
  } else {
    r.limitations.push_back("active-window");
    r.capabilities.push_back(impossible(
        "active-window",
        family == DesktopFamily::Gnome
            ? "GNOME shows apps no other app's window; captures are recorded without the "
              "window's title and app."
            : "Your desktop shows apps no other app's window; captures are recorded without "
              "the window's title and app."));
  }

  // An empty tray_host callback counts as no tray host.
  if (facts_.tray_host && facts_.tray_host()) {
    r.capabilities.push_back(available("tray", "StatusNotifierItem"));
  } else {
    r.limitations.push_back("tray");
    r.capabilities.push_back(impossible(
        "tray", family == DesktopFamily::Gnome
                    ? "Turn on GNOME's AppIndicator and KStatusNotifierItem Support extension "
                      "to see Quorvel in the top bar."
                    : "Your panel shows no tray icons (StatusNotifierItem); use the window "
                      "instead."));
  }

  // Ready only when every required item is Granted. With the two items here that is the screen
  // grant alone, so Granted with unreadable input still gives true.
  r.ready = true;
  for (const auto& item : r.items)
    if (item.required && item.state != PermissionState::Granted) r.ready = false;
  r.restart_required = false;
  return r;
}

PermissionsResult<PermissionsReport> WaylandPermissionsProvider::request(PermissionKind kind) {
  if (kind == PermissionKind::ScreenRecording && facts_.screen_route && facts_.request_screen) {
    // The lock spans the whole request_screen call, so a second request waits until the first
    // dialog is answered.
    std::lock_guard lock(request_mutex_);
    // A returned text means the portal could not be asked. A refusal returns nothing and shows as
    // Denied in the report that follows.
    if (auto failed = facts_.request_screen())
      return std::unexpected(PermissionsError(PermissionsErrorKind::Request, *failed));
  }
  // Other kinds, or a session without a portal or a request callback, reach here directly, after
  // any lock has been released.
  return report();
}

PermissionsResult<void> WaylandPermissionsProvider::open_settings(PermissionKind) {
  return {};
}

}  // namespace quorvel::state
