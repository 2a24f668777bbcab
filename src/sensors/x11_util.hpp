#pragma once
// Small owning wrappers for XCB: the connection and the malloc'd replies.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::sensors::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Connected {
  Connection connection;
  xcb_screen_t* screen = nullptr;  // owned by the connection's setup data
};

// Connects to `display` (nullopt: $DISPLAY). An error text when no usable connection exists.
std::optional<Connected> connect(const std::optional<std::string>& display, std::string* error);

// The atom of `name`, or XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name, bool only_if_exists = false);

// A property's raw reply (any type, up to `max_bytes`), or null when unset or unreadable.
Reply<xcb_get_property_reply_t> get_property(xcb_connection_t* c, xcb_window_t w,
                                             xcb_atom_t property, xcb_atom_t type,
                                             std::uint32_t max_bytes = 1 << 16);

}  // namespace quorvel::sensors::x11
