#pragma once
// A single-permit wake-up: notify() stores one permit when nobody waits, so a wake given
// just before the waiter arrives is not lost; many notifies collapse into one.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvel::util {

class Notify {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
    }
    cv_.notify_one();
  }
  // True when woken (the permit is consumed), false on timeout.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    bool woken = cv_.wait_for(lock, timeout, [&] { return permit_; });
    permit_ = false;
    return woken;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return permit_; });
    permit_ = false;
  }
  // Takes a stored permit without waiting.
  bool try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace quorvel::util
