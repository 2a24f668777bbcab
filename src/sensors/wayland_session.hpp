#pragma once
// A connection to the Wayland compositor with the list of globals it offers; what the
// Wayland sensors and the session's capability check start from.
#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sensors {

struct WaylandGlobal {
  std::string interface;
  std::uint32_t name = 0;
  std::uint32_t version = 0;
};

class WaylandConnection {
 public:
  // Connects to $WAYLAND_DISPLAY and reads the globals; nothing when no compositor answers.
  static std::unique_ptr<WaylandConnection> open();
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  const std::vector<WaylandGlobal>& globals() const { return globals_; }
  bool offers(std::string_view interface) const;
  // Binds the first global of that interface at most at `max_version`; null when absent.
  void* bind(const wl_interface* interface, std::uint32_t max_version);

 private:
  WaylandConnection(wl_display* display) : display_(display) {}
  wl_display* display_;
  wl_registry* registry_ = nullptr;
  std::vector<WaylandGlobal> globals_;
};

}  // namespace quorvel::sensors
