#include "sensors/wayland_window.hpp"

#include <cstring>
#include <memory>

#include "sensors/wayland_protocols.hpp"
#include "sensors/wayland_session.hpp"

namespace quorvel::sensors {
namespace {

struct Entry {
  wl_proxy* handle = nullptr;
  Toplevel toplevel;
  bool closed = false;
};

struct ListState {
  std::vector<std::unique_ptr<Entry>> entries;
};

void on_title(void* data, wl_proxy*, const char* title) {
  static_cast<Entry*>(data)->toplevel.title = title ? title : "";
}
void on_app_id(void* data, wl_proxy*, const char* app_id) {
  static_cast<Entry*>(data)->toplevel.app_id = app_id ? app_id : "";
}
void on_output(void*, wl_proxy*, wl_proxy*) {}
void on_state(void* data, wl_proxy*, wl_array* state) {
  auto* e = static_cast<Entry*>(data);
  e->toplevel.activated = false;
  const auto* values = static_cast<const std::uint32_t*>(state->data);
  for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i)
    if (values[i] == wl::kToplevelStateActivated) e->toplevel.activated = true;
}
void on_done(void*, wl_proxy*) {}
void on_closed(void* data, wl_proxy*) {
  static_cast<Entry*>(data)->closed = true;
}
void on_parent(void*, wl_proxy*, wl_proxy*) {}

struct HandleListener {
  void (*title)(void*, wl_proxy*, const char*);
  void (*app_id)(void*, wl_proxy*, const char*);
  void (*output_enter)(void*, wl_proxy*, wl_proxy*);
  void (*output_leave)(void*, wl_proxy*, wl_proxy*);
  void (*state)(void*, wl_proxy*, wl_array*);
  void (*done)(void*, wl_proxy*);
  void (*closed)(void*, wl_proxy*);
  void (*parent)(void*, wl_proxy*, wl_proxy*);
};
const HandleListener kHandleListener = {on_title, on_app_id, on_output, on_output,
                                        on_state, on_done,   on_closed, on_parent};

void on_toplevel(void* data, wl_proxy*, wl_proxy* handle) {
  auto* list = static_cast<ListState*>(data);
  auto entry = std::make_unique<Entry>();
  entry->handle = handle;
  wl_proxy_add_listener(
      handle, reinterpret_cast<void (**)(void)>(const_cast<HandleListener*>(&kHandleListener)),
      entry.get());
  list->entries.push_back(std::move(entry));
}
void on_finished(void*, wl_proxy*) {}

struct ManagerListener {
  void (*toplevel)(void*, wl_proxy*, wl_proxy*);
  void (*finished)(void*, wl_proxy*);
};
const ManagerListener kManagerListener = {on_toplevel, on_finished};

}  // namespace

std::optional<ActiveWindow> activated_window(const std::vector<Toplevel>& toplevels) {
  for (const auto& t : toplevels)
    if (t.activated) return make_active_window(t.title, t.app_id);
  return std::nullopt;
}

bool WaylandWindowProbe::available() {
  auto c = WaylandConnection::open();
  return c && c->offers(wl::foreign_toplevel_manager.name);
}

std::optional<std::vector<Toplevel>> WaylandWindowProbe::toplevels() {
  auto c = WaylandConnection::open();
  if (!c) return std::nullopt;
  auto* manager = static_cast<wl_proxy*>(c->bind(&wl::foreign_toplevel_manager, 3));
  if (!manager) return std::nullopt;
  ListState list;
  wl_proxy_add_listener(
      manager, reinterpret_cast<void (**)(void)>(const_cast<ManagerListener*>(&kManagerListener)),
      &list);
  // the first round trip brings the windows, the second their titles, app ids and states
  bool ok = wl_display_roundtrip(c->display()) >= 0 && wl_display_roundtrip(c->display()) >= 0;
  std::vector<Toplevel> result;
  for (auto& e : list.entries) {
    if (!e->closed) result.push_back(std::move(e->toplevel));
    wl_proxy_marshal_flags(e->handle, wl::kToplevelHandleDestroy, nullptr, 0,
                           WL_MARSHAL_FLAG_DESTROY);
  }
  wl_proxy_marshal_flags(manager, wl::kToplevelManagerStop, nullptr, 0, 0);
  wl_proxy_destroy(manager);
  wl_display_flush(c->display());
  if (!ok) return std::nullopt;
  return result;
}

std::optional<ActiveWindow> WaylandWindowProbe::active_window() {
  auto list = toplevels();
  if (!list) return std::nullopt;
  return activated_window(*list);
}

}  // namespace quorvel::sensors
