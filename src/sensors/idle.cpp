#include "sensors/idle.hpp"

#include <xcb/screensaver.h>

namespace quorvel::sensors {

std::optional<std::uint32_t> X11IdleProbe::idle_seconds() {
  auto ms = idle_ms();
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

std::optional<std::uint32_t> X11IdleProbe::idle_ms() {
  std::lock_guard lock(mutex_);
  if (connection_ && xcb_connection_has_error(connection_->connection.get())) connection_.reset();
  if (!connection_) {
    connection_ = x11::connect(display_, nullptr);
    if (!connection_) return std::nullopt;
  }
  xcb_connection_t* c = connection_->connection.get();
  const auto* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (!ext || !ext->present) return std::nullopt;
  x11::Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
      c, xcb_screensaver_query_info(c, connection_->screen->root), nullptr));
  if (!info) return std::nullopt;
  return info->ms_since_user_input;
}

}  // namespace quorvel::sensors
