#include "sensors/wayland_idle.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "diag/logger.hpp"
#include "sensors/wayland_protocols.hpp"
#include "sensors/wayland_session.hpp"

namespace quorvel::sensors {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::sensors::idle"};

}  // namespace

void IdleNotifications::idled(Clock::time_point now) {
  idle_since_ = now - timeout_;
}

void IdleNotifications::resumed() {
  idle_since_.reset();
}

std::uint32_t IdleNotifications::idle_seconds(Clock::time_point now) const {
  if (!idle_since_) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *idle_since_).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(ms / 1000, UINT32_MAX));
}

struct WaylandIdleProbe::Listener {
  std::unique_ptr<WaylandConnection> connection;
  wl_proxy* notifier = nullptr;      // the protocol's global
  wl_proxy* notification = nullptr;  // the notification with our timeout
  bool ext = false;                  // ext-idle-notify-v1 (else org_kde_kwin_idle)
  std::mutex mutex;
  IdleNotifications state{kTimeout};
  std::atomic<bool> alive{true};

  ~Listener() {
    if (notification)
      wl_proxy_marshal_flags(notification,
                             ext ? wl::kExtIdleNotificationDestroy : wl::kKdeIdleTimeoutRelease,
                             nullptr, 0, WL_MARSHAL_FLAG_DESTROY);
    if (notifier && ext)
      wl_proxy_marshal_flags(notifier, wl::kExtIdleNotifierDestroy, nullptr, 0,
                             WL_MARSHAL_FLAG_DESTROY);
    else if (notifier)
      wl_proxy_destroy(notifier);
    if (connection) wl_display_flush(connection->display());
  }
};

namespace {

void on_idle(void* data, wl_proxy*) {
  auto* l = static_cast<WaylandIdleProbe::Listener*>(data);
  std::lock_guard lock(l->mutex);
  l->state.idled(IdleNotifications::Clock::now());
}

void on_resumed(void* data, wl_proxy*) {
  auto* l = static_cast<WaylandIdleProbe::Listener*>(data);
  std::lock_guard lock(l->mutex);
  l->state.resumed();
}

// Both protocols' notification objects have the events idle(d) and resumed, in that order.
struct NotificationListener {
  void (*idle)(void*, wl_proxy*);
  void (*resumed)(void*, wl_proxy*);
};
const NotificationListener kNotificationListener = {on_idle, on_resumed};

}  // namespace

std::unique_ptr<WaylandIdleProbe> WaylandIdleProbe::start() {
  auto l = std::make_unique<Listener>();
  l->connection = WaylandConnection::open();
  if (!l->connection) return nullptr;
  auto* seat = static_cast<wl_seat*>(l->connection->bind(&wl_seat_interface, 1));
  if (!seat) return nullptr;
  const auto timeout = static_cast<std::uint32_t>(kTimeout.count());
  std::string route;
  if (auto* n = static_cast<wl_proxy*>(l->connection->bind(&wl::ext_idle_notifier, 1))) {
    l->notifier = n;
    l->ext = true;
    l->notification = wl_proxy_marshal_flags(
        n, wl::kExtIdleGetNotification, &wl::ext_idle_notification, 1, 0, nullptr, timeout, seat);
    route = "ext-idle-notify-v1";
  } else if (auto* k = static_cast<wl_proxy*>(l->connection->bind(&wl::kde_idle, 1))) {
    l->notifier = k;
    l->notification = wl_proxy_marshal_flags(k, wl::kKdeIdleGetTimeout, &wl::kde_idle_timeout, 1, 0,
                                             nullptr, seat, timeout);
    route = "org_kde_kwin_idle";
  } else {
    wl_seat_destroy(seat);
    return nullptr;
  }
  wl_proxy_add_listener(
      l->notification,
      reinterpret_cast<void (**)(void)>(const_cast<NotificationListener*>(&kNotificationListener)),
      l.get());
  if (wl_display_roundtrip(l->connection->display()) < 0) {
    wl_seat_destroy(seat);
    return nullptr;
  }
  wl_seat_destroy(seat);  // the notification keeps its own reference on the compositor's side

  std::unique_ptr<WaylandIdleProbe> probe(new WaylandIdleProbe());
  probe->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (probe->stop_fd_ < 0) return nullptr;
  probe->route_ = std::move(route);
  probe->listener_ = std::move(l);
  Listener* listener = probe->listener_.get();
  const int stop_fd = probe->stop_fd_;
  probe->thread_ = std::thread([listener, stop_fd] {
    pthread_setname_np(pthread_self(), "quorvel-idle");
    wl_display* d = listener->connection->display();
    for (;;) {
      while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
      wl_display_flush(d);
      pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        wl_display_cancel_read(d);
        break;
      }
      if (fds[1].revents) {
        wl_display_cancel_read(d);
        return;  // asked to stop: the connection stays usable for the clean-up
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(d) < 0) break;
        if (wl_display_dispatch_pending(d) < 0) break;
      } else {
        wl_display_cancel_read(d);
      }
    }
    kLog.warn("the compositor's idle notifications stopped");
    listener->alive = false;
  });
  return probe;
}

WaylandIdleProbe::~WaylandIdleProbe() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
    }
    thread_.join();
  }
  listener_.reset();
  if (stop_fd_ >= 0) close(stop_fd_);
}

std::optional<std::uint32_t> WaylandIdleProbe::idle_seconds() {
  if (!listener_->alive) return std::nullopt;
  std::lock_guard lock(listener_->mutex);
  return listener_->state.idle_seconds(IdleNotifications::Clock::now());
}

std::string_view DbusIdleProbe::route() const {
  return service_ == Service::MutterIdleMonitor ? "org.gnome.Mutter.IdleMonitor"
                                                : "org.freedesktop.ScreenSaver";
}

std::optional<std::uint32_t> DbusIdleProbe::idle_seconds() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const bool mutter = service_ == Service::MutterIdleMonitor;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, mutter ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
      mutter ? "/org/gnome/Mutter/IdleMonitor/Core" : "/org/freedesktop/ScreenSaver",
      mutter ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
      mutter ? "GetIdletime" : "GetSessionIdleTime", nullptr,
      G_VARIANT_TYPE(mutter ? "(t)" : "(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::uint32_t> seconds;
  if (mutter) {
    guint64 ms = 0;
    g_variant_get(reply, "(t)", &ms);
    seconds = static_cast<std::uint32_t>(std::min<guint64>(ms / 1000, UINT32_MAX));
  } else {
    guint32 s = 0;  // the freedesktop interface counts seconds
    g_variant_get(reply, "(u)", &s);
    seconds = s;
  }
  g_variant_unref(reply);
  return seconds;
}

ChosenIdleProbe choose_wayland_idle_probe() {
  if (auto probe = WaylandIdleProbe::start()) {
    std::string route(probe->route());
    return {std::move(probe), std::move(route)};
  }
  for (auto service :
       {DbusIdleProbe::Service::MutterIdleMonitor, DbusIdleProbe::Service::ScreenSaver}) {
    auto probe = std::make_shared<DbusIdleProbe>(service);
    if (probe->idle_seconds()) return {probe, std::string(probe->route())};
  }
  return {nullptr, std::nullopt};
}

}  // namespace quorvel::sensors
