#include "sensors/x11_idle.hpp"

#include <xcb/screensaver.h>

#include "sensors/x11_util.hpp"

namespace quorvel::sensors {

X11IdleProbe::X11IdleProbe(std::optional<std::string> display) : display_(std::move(display)) {}

X11IdleProbe::~X11IdleProbe() = default;

std::optional<std::uint32_t> X11IdleProbe::idle_seconds() {
  auto ms = idle_ms();
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

std::optional<std::uint32_t> X11IdleProbe::idle_ms() {
  std::lock_guard lock(mutex_);
  if (connection_ && xcb_connection_has_error(connection_->connection.get())) connection_.reset();
  if (!connection_) {
    auto connected = x11::connect(display_, nullptr);
    if (!connected) return std::nullopt;
    connection_ = std::make_unique<x11::Connected>(std::move(*connected));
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
