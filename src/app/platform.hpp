#pragma once
// The platform pieces of the tracking engine and the permissions report, chosen at set-up by
// the session the program runs in: X11 (or no display) keeps the X11 pieces; a Wayland
// session gets the portal's screenshots, the compositor's or desktop's idle time, the
// wlroots window list and the input devices, each where the session offers it.
#include <filesystem>
#include <memory>

#include "capture/source.hpp"
#include "sensors/idle.hpp"
#include "sensors/input.hpp"
#include "sensors/window.hpp"
#include "state/permissions.hpp"

namespace quorvel {

struct PlatformPieces {
  std::shared_ptr<state::PermissionsProvider> permissions;
  std::shared_ptr<sensors::InputCounter> input;
  std::shared_ptr<sensors::IdleProbe> idle;
  std::shared_ptr<sensors::WindowProbe> window;
  std::unique_ptr<capture::ScreenSource> screen;
  state::InputCountsPolicy counts_policy;
};

// `data_dir`: the user's data folder (the screen sharing grant is kept there).
PlatformPieces platform_pieces(state::DisplayServer server, const state::EnvFn& env,
                               const std::filesystem::path& data_dir);

}  // namespace quorvel
