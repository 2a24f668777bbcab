/*
 * Checks whether the API answers its health endpoint and publishes each change between online and
 * offline. A loop driver calls pass() on its own thread and then waits for the delay that pass()
 * returns. A new origin, or a call to wake(), cuts that wait short. The status, the origin and the
 * listener each have their own mutex.
 */
#include "queue/network.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "diag/logger.hpp"

namespace quorvel::queue {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::queue::network"};

// std::function copies its target, so the engine and its mutex are shared: every copy draws from
// one generator, one draw at a time.
ConnectivityMonitor::Jitter default_jitter() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [engine, mutex] {
    std::lock_guard lock(*mutex);
    return std::uniform_real_distribution<double>(0.5, 1.0)(*engine);
  };
}

}  // namespace

// Zero failures count as one. The wait doubles from 5 s: 1 gives 5000, 3 gives 20000 and 5 gives
// 80000. Six or more go straight to 120000, which also keeps the shift small when the count is
// large.
std::int64_t offline_backoff_ms(std::uint32_t failures) {
  const std::uint32_t n = std::max<std::uint32_t>(failures, 1);
  if (n >= 6) return 120'000;
  return std::min<std::int64_t>(5'000LL << (n - 1), 120'000);
}

ConnectivityMonitor::ConnectivityMonitor(std::shared_ptr<ApiClient> api,
                                         std::shared_ptr<const Clock> clock,
                                         std::shared_ptr<EventSink> events, Jitter jitter)
    : api_(std::move(api)),
      clock_(std::move(clock)),
      events_(std::move(events)),
      jitter_(jitter ? std::move(jitter) : default_jitter()),
      driver_("quorvel-network", [this] { return pass(); }) {}

// Stopping the driver first means no pass() can run while the members it uses are being destroyed.
ConnectivityMonitor::~ConnectivityMonitor() {
  driver_.stop();
}

NetworkStatus ConnectivityMonitor::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void ConnectivityMonitor::set_origin(std::string api_base_url) {
  bool changed = false;
  {
    std::lock_guard lock(origin_mutex_);
    // Setting the same origin again does not wake the driver, so it forces no extra check.
    if (origin_ != api_base_url) {
      origin_ = std::move(api_base_url);
      changed = true;
    }
  }
  if (changed) wake();
}

void ConnectivityMonitor::set_listener(Listener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

std::chrono::milliseconds ConnectivityMonitor::pass() {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(origin_mutex_);
    origin = origin_;
  }
  // Without an origin there is nothing to ask, so no request is made and the pass waits the long
  // interval.
  if (!origin) return std::chrono::milliseconds{kNoOriginWaitMs};
  const HealthAnswer answer = api_->health(*origin);
  bool online = false;
  switch (answer.kind) {
    case HealthAnswer::Kind::NoOrigin:
      return std::chrono::milliseconds{kNoOriginWaitMs};
    case HealthAnswer::Kind::Transport:
      kLog.debug("health check failed",
                 {{"timeout", answer.error->kind() == util::HttpError::Kind::Timeout},
                  {"connect", answer.error->kind() == util::HttpError::Kind::Connect}});
      break;
    case HealthAnswer::Kind::Status:
      kLog.debug("health check answered an error",
                 {{"status", static_cast<std::int64_t>(answer.status)}});
      break;
    case HealthAnswer::Kind::Unhealthy:
      break;
    case HealthAnswer::Kind::Healthy:
      online = true;
      break;
  }

  bool changed = false;
  NetworkStatus now;
  {
    std::lock_guard lock(status_mutex_);
    // `changed` is read before the overwrite. last_online_at moves forward on every healthy check
    // and keeps the last one while offline.
    changed = status_.online != online;
    status_.online = online;
    if (online) status_.last_online_at = clock_->now_ms();
    now = status_;
  }
  if (changed) {
    kLog.info("connectivity changed", {{"online", online}});
    events_->emit(now);
    // The listener is copied under its mutex and called with no lock held, so it may call back
    // into the monitor.
    Listener listener;
    {
      std::lock_guard lock(listener_mutex_);
      listener = listener_;
    }
    if (listener) listener(now);
  }

  if (online) {
    failures_ = 0;
    return std::chrono::milliseconds{kOnlineCheckMs};
  }
  // The count stops at the maximum instead of wrapping to 0. With a factor of 0.5, the first
  // failure waits 5000 × 0.5 = 2500 ms.
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  // A jitter that returns values outside [0.5, 1.0] is clamped into that range.
  const double factor = std::clamp(jitter_(), 0.5, 1.0);
  return std::chrono::milliseconds{
      static_cast<std::int64_t>(static_cast<double>(offline_backoff_ms(failures_)) * factor)};
}

}  // namespace quorvel::queue
