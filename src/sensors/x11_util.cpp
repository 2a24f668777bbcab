#include "sensors/x11_util.hpp"

namespace quorvel::sensors::x11 {

std::optional<Connected> connect(const std::optional<std::string>& display, std::string* error) {
  int screen_number = 0;
  Connection c(xcb_connect(display ? display->c_str() : nullptr, &screen_number));
  if (!c || xcb_connection_has_error(c.get())) {
    if (error) {
      const char* name = display ? display->c_str() : std::getenv("DISPLAY");
      *error = (name && *name) ? "could not connect to the X display " + std::string(name)
                               : std::string("no X display");
    }
    return std::nullopt;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    if (error) *error = "the X display has no screen";
    return std::nullopt;
  }
  Connected out;
  out.screen = it.data;
  out.connection = std::move(c);
  return out;
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
  auto cookie = xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()),
                                name.data());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Reply<xcb_get_property_reply_t> get_property(xcb_connection_t* c, xcb_window_t w,
                                             xcb_atom_t property, xcb_atom_t type,
                                             std::uint32_t max_bytes) {
  if (w == XCB_WINDOW_NONE || property == XCB_ATOM_NONE) return nullptr;
  auto cookie = xcb_get_property(c, 0, w, property, type, 0, (max_bytes + 3) / 4);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return nullptr;
  return reply;
}

}  // namespace quorvel::sensors::x11
