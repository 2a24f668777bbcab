#include "sensors/wayland_session.hpp"

#include <algorithm>

namespace quorvel::sensors {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  static_cast<std::vector<WaylandGlobal>*>(data)->push_back({interface, name, version});
}

void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto* globals = static_cast<std::vector<WaylandGlobal>*>(data);
  std::erase_if(*globals, [name](const WaylandGlobal& g) { return g.name == name; });
}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

std::unique_ptr<WaylandConnection> WaylandConnection::open() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<WaylandConnection> c(new WaylandConnection(display));
  c->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(c->registry_, &kRegistryListener, &c->globals_);
  if (wl_display_roundtrip(display) < 0) return nullptr;
  return c;
}

WaylandConnection::~WaylandConnection() {
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

bool WaylandConnection::offers(std::string_view interface) const {
  return std::ranges::any_of(globals_,
                             [&](const WaylandGlobal& g) { return g.interface == interface; });
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t max_version) {
  for (const auto& g : globals_)
    if (g.interface == interface->name)
      return wl_registry_bind(registry_, g.name, interface, std::min(g.version, max_version));
  return nullptr;
}

}  // namespace quorvel::sensors
