#pragma once
// Idle time in a Wayland session, from the first route the session offers:
// ext-idle-notify-v1, org_kde_kwin_idle (both compositor protocols that notify when the user
// has been idle for a timeout and when input comes back), GNOME's
// org.gnome.Mutter.IdleMonitor, then org.freedesktop.ScreenSaver.GetSessionIdleTime. None:
// no idle seconds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sensors/idle.hpp"

namespace quorvel::sensors {

// What the notifications tell, kept as moments: idle since (the notification came a timeout
// after the last input) or active. Used by the notification thread and the probe.
class IdleNotifications {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IdleNotifications(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  void idled(Clock::time_point now);
  void resumed();
  // Whole seconds since the last input: 0 while active (input came within the timeout).
  std::uint32_t idle_seconds(Clock::time_point now) const;

 private:
  std::chrono::milliseconds timeout_;
  std::optional<Clock::time_point> idle_since_;
};

// Listens on a connection of its own, on a thread "quorvel-idle", for the compositor's idle
// notifications with a one-second timeout.
class WaylandIdleProbe final : public IdleProbe {
 public:
  static constexpr std::chrono::milliseconds kTimeout{1000};
  // Nothing when the compositor offers neither idle protocol.
  static std::unique_ptr<WaylandIdleProbe> start();
  ~WaylandIdleProbe() override;
  WaylandIdleProbe(const WaylandIdleProbe&) = delete;
  WaylandIdleProbe& operator=(const WaylandIdleProbe&) = delete;

  // Nothing once the compositor connection is gone.
  std::optional<std::uint32_t> idle_seconds() override;
  // "ext-idle-notify-v1" or "org_kde_kwin_idle".
  std::string_view route() const { return route_; }

  struct Listener;

 private:
  WaylandIdleProbe() = default;
  std::string route_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  int stop_fd_ = -1;
};

// A desktop's idle counter on the session bus.
class DbusIdleProbe final : public IdleProbe {
 public:
  enum class Service : std::uint8_t { MutterIdleMonitor, ScreenSaver };
  explicit DbusIdleProbe(Service service) : service_(service) {}
  std::optional<std::uint32_t> idle_seconds() override;
  // "org.gnome.Mutter.IdleMonitor" or "org.freedesktop.ScreenSaver".
  std::string_view route() const;

 private:
  Service service_;
};

struct ChosenIdleProbe {
  std::shared_ptr<IdleProbe> probe;  // null: no route
  std::optional<std::string> route;
};
// The first route of the order above that answers.
ChosenIdleProbe choose_wayland_idle_probe();

// Answers nothing: for sessions with no idle route.
class NoIdleProbe final : public IdleProbe {
 public:
  std::optional<std::uint32_t> idle_seconds() override { return std::nullopt; }
};

}  // namespace quorvel::sensors
