#include "app/platform.hpp"

#include "capture/platform_source.hpp"
#include "capture/portal_screen_source.hpp"
#include "diag/logger.hpp"
#include "sensors/evdev_input.hpp"
#include "sensors/wayland_idle.hpp"
#include "sensors/wayland_window.hpp"
#include "sensors/x11_idle.hpp"
#include "sensors/x11_input.hpp"
#include "sensors/x11_window.hpp"
#include "state/wayland_permissions.hpp"

namespace quorvel {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib"};

// The portal source is shared by the capture pipeline and the permissions report (which
// reads its grant and asks for it): the pipeline owns this forwarding one.
class SharedScreenSource final : public capture::ScreenSource {
 public:
  explicit SharedScreenSource(std::shared_ptr<capture::ScreenSource> source)
      : source_(std::move(source)) {}
  std::expected<void, capture::CaptureError> capture_frames(
      bool all_monitors, std::vector<capture::MonitorFrame>& frames) override {
    return source_->capture_frames(all_monitors, frames);
  }

 private:
  std::shared_ptr<capture::ScreenSource> source_;
};

PlatformPieces wayland_pieces(const state::EnvFn& env, const std::filesystem::path& data_dir) {
  PlatformPieces p;
  state::WaylandSessionFacts facts;
  facts.desktop = state::desktop_name(env);

  const auto routes = capture::PortalRoutes::find();
  auto portal = std::make_shared<capture::PortalScreenSource>(
      routes, capture::PortalScreenSource::Options{.grant_file = data_dir / "screen-grant.json"});
  if (routes.screencast || routes.screenshot) {
    facts.screen_route = routes.screencast ? "ScreenCast portal" : "Screenshot portal";
    facts.screen_state = [portal] {
      switch (portal->grant_state()) {
        case capture::PortalGrant::State::Granted:
          return PermissionState::Granted;
        case capture::PortalGrant::State::Refused:
          return PermissionState::Denied;
        case capture::PortalGrant::State::NotAsked:
          break;
      }
      return PermissionState::NotDetermined;
    };
    facts.request_screen = [portal]() -> std::optional<std::string> {
      auto asked = portal->request();
      if (!asked) return asked.error();
      return std::nullopt;
    };
    p.screen = std::make_unique<SharedScreenSource>(portal);
  } else {
    p.screen = std::make_unique<capture::UnavailableScreenSource>(
        "this desktop has no screen capture portal");
  }

  auto idle = sensors::choose_wayland_idle_probe();
  facts.idle_route = idle.route;
  p.idle = idle.probe ? idle.probe : std::make_shared<sensors::NoIdleProbe>();

  if (sensors::WaylandWindowProbe::available()) {
    facts.window_route = "wlr-foreign-toplevel-management";
    p.window = std::make_shared<sensors::WaylandWindowProbe>();
  } else {
    p.window = std::make_shared<sensors::NoWindowProbe>();
  }

  const bool readable = !sensors::EvdevInputBackend::readable_devices().empty();
  facts.input_readable = [] { return !sensors::EvdevInputBackend::readable_devices().empty(); };
  // unreadable devices cannot block tracking: the idle route decides activity instead
  std::unique_ptr<sensors::InputBackend> backend;
  if (readable)
    backend = std::make_unique<sensors::EvdevInputBackend>();
  else
    backend = std::make_unique<sensors::UncountedInputBackend>();
  p.input = std::make_shared<sensors::HookedInputCounter>(std::move(backend));
  p.counts_policy = state::wayland_input_counts_policy(readable, idle.route.has_value());

  facts.tray_host = [] { return state::session_bus_has_owner("org.kde.StatusNotifierWatcher"); };
  kLog.info("wayland session", {{"desktop", facts.desktop},
                                {"screen", facts.screen_route.value_or("none")},
                                {"idle", facts.idle_route.value_or("none")},
                                {"window", facts.window_route.value_or("none")},
                                {"input_devices", readable}});
  p.permissions = std::make_shared<state::WaylandPermissionsProvider>(std::move(facts));
  return p;
}

}  // namespace

PlatformPieces platform_pieces(state::DisplayServer server, const state::EnvFn& env,
                               const std::filesystem::path& data_dir) {
  if (server == state::DisplayServer::Wayland) return wayland_pieces(env, data_dir);
  PlatformPieces p;
  p.permissions = std::make_shared<state::LinuxPermissionsProvider>(server);
  p.input =
      std::make_shared<sensors::HookedInputCounter>(std::make_unique<sensors::X11InputBackend>());
  p.idle = std::make_shared<sensors::X11IdleProbe>();
  p.window = std::make_shared<sensors::X11WindowProbe>();
  p.screen = capture::make_screen_source(capture::SessionEnvironment::current());
  p.counts_policy = state::input_counts_policy(server);
  return p;
}

}  // namespace quorvel
