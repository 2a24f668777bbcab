#pragma once
// The connectivity monitor: is the organisation's API reachable? It asks the API's health
// endpoint every 15 s while online and backs off (5, 10, 20, 40, 80, then 120 s, with jitter)
// while offline, and checks at once when the origin changes, the network changes or an upload
// failed on the network. Changes go out as "quorvel://network" and to one listener (the engine's
// online state, the uploader's wake-up).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/events.hpp"
#include "queue/api.hpp"
#include "queue/upload_ports.hpp"
#include "util/clock.hpp"
#include "util/loop.hpp"

namespace quorvel::queue {

inline constexpr std::int64_t kOnlineCheckMs = 15'000;
inline constexpr std::int64_t kNoOriginWaitMs = 60'000;

// The upper bound of the wait after `failures` failed checks in a row (at least 1).
std::int64_t offline_backoff_ms(std::uint32_t failures);

class ConnectivityMonitor final : public ConnectivityHandle {
 public:
  using Listener = std::function<void(const NetworkStatus&)>;
  // A factor drawn uniformly from [0.5, 1.0].
  using Jitter = std::function<double()>;

  ConnectivityMonitor(std::shared_ptr<ApiClient> api, std::shared_ptr<const Clock> clock,
                      std::shared_ptr<EventSink> events, Jitter jitter = {});
  ~ConnectivityMonitor() override;  // stops the driver
  ConnectivityMonitor(const ConnectivityMonitor&) = delete;
  ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

  NetworkStatus status() const override;
  void set_origin(std::string api_base_url) override;
  void wake() override { driver_.wake(); }

  // Set once at start-up, before start().
  void set_listener(Listener listener);
  // Starts the driver thread (once).
  void start() { driver_.start(); }

  // One check; answers how long to wait before the next.
  std::chrono::milliseconds pass();

 private:
  std::shared_ptr<ApiClient> api_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<EventSink> events_;
  Jitter jitter_;
  mutable std::mutex status_mutex_;
  NetworkStatus status_;
  mutable std::mutex origin_mutex_;
  std::optional<std::string> origin_;
  std::mutex listener_mutex_;
  Listener listener_;
  std::uint32_t failures_ = 0;  // only the pass touches it
  util::LoopDriver driver_;     // last: stopped before anything it uses goes away
};

}  // namespace quorvel::queue
