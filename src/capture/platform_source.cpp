#include "capture/platform_source.hpp"

#include <cstdlib>

#include "capture/x11_screen_source.hpp"

namespace quorvel::capture {

SessionEnvironment SessionEnvironment::current() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return {get("DISPLAY"), get("WAYLAND_DISPLAY"), get("XDG_SESSION_TYPE")};
}

std::unique_ptr<ScreenSource> make_screen_source(const SessionEnvironment& env) {
  if (!env.wayland_display.empty() || env.session_type == "wayland")
    return std::make_unique<UnavailableScreenSource>(kWaylandUnsupported);
  if (env.display.empty()) return std::make_unique<UnavailableScreenSource>(kNoDisplay);
  return std::make_unique<X11ScreenSource>(env.display);
}

}  // namespace quorvel::capture
