#pragma once
// The network-change watcher: an rtnetlink socket (link and address groups) read on a thread
// of its own; every change of a link or an address wakes the given callback (the connectivity
// monitor re-checks at once). Without it the monitor keeps polling on its timer.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/fs.hpp"

namespace quorvel::sensors {

class NetworkWatcher {
 public:
  using OnChange = std::function<void()>;

  // Opens the socket in the calling thread's network namespace and starts the thread.
  // An error text when the OS gives no change events.
  static std::expected<std::unique_ptr<NetworkWatcher>, std::string> start(OnChange on_change);

  // Starts the watcher, or logs "no OS network-change events; polling only" and answers null.
  static std::unique_ptr<NetworkWatcher> start_or_warn(OnChange on_change);

  ~NetworkWatcher();  // stops and joins
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  // False once the thread stopped delivering (it logged why).
  bool is_running() const { return running_->load(); }

 private:
  NetworkWatcher() = default;
  util::UniqueFd stop_fd_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::thread thread_;
};

}  // namespace quorvel::sensors
