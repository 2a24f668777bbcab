#include "state/serial_keychain.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "diag/logger.hpp"

namespace quorvel::state {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::session"};

KeychainError timed_out() {
  kLog.warn("the keychain failed", {{"detail", "the secret service did not answer in time"}});
  return {KeychainError::Kind::Unavailable, {}};
}

// One operation between its caller and the worker. Whoever comes second (the caller giving
// up, the worker finishing) sees what the other did, under the one mutex.
template <class R>
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<R> result;
  bool abandoned = false;
};

}  // namespace

class SerialKeychain::Worker : public std::enable_shared_from_this<Worker> {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] { self->loop(); });
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  // Finishes the queue, then ends; a thread stuck in a call is left to do so on its own (it
  // holds its own reference to the worker).
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_one();
    if (!thread_.joinable()) return;
    const bool stuck = busy_;
    lock.unlock();
    if (stuck)
      thread_.detach();
    else
      thread_.join();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "quorvel-keychain");
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread thread_;
};

namespace {

enum class Abandoned { Skip, Run };

// Queues `op`, waits at most `bound`. `after` runs on the worker when the op finished after
// its caller gave up (to undo it).
template <class R>
R queue_and_wait(SerialKeychain::Worker& worker, std::chrono::milliseconds bound,
                 Abandoned if_abandoned, std::function<R()> op,
                 std::function<void(const R&)> after = {}) {
  auto pending = std::make_shared<Pending<R>>();
  worker.post([pending, if_abandoned, op = std::move(op), after = std::move(after)] {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->abandoned && if_abandoned == Abandoned::Skip) return;
    }
    R result = op();
    std::unique_lock lock(pending->mutex);
    if (pending->abandoned) {
      lock.unlock();
      if (after) after(result);
      return;
    }
    pending->result.emplace(std::move(result));
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_for(lock, bound, [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    return std::unexpected(timed_out());
  }
  return std::move(*pending->result);
}

}  // namespace

SerialKeychain::SerialKeychain(std::shared_ptr<Keychain> inner, std::chrono::milliseconds bound)
    : inner_(std::move(inner)), bound_(bound), worker_(std::make_shared<Worker>()) {}

SerialKeychain::~SerialKeychain() {
  worker_->stop();
}

KeychainResult<std::optional<Secret>> SerialKeychain::read() {
  return queue_and_wait<KeychainResult<std::optional<Secret>>>(
      *worker_, bound_, Abandoned::Skip, [inner = inner_] { return inner->read(); });
}

KeychainResult<void> SerialKeychain::write(const Secret& data) {
  return queue_and_wait<KeychainResult<void>>(
      *worker_, bound_, Abandoned::Skip, [inner = inner_, data] { return inner->write(data); },
      [inner = inner_](const KeychainResult<void>& written) {
        if (!written) return;
        // reported as failed to its caller: it must not stay
        auto removed = inner->remove();
        if (removed) {
          kLog.warn("a session saved after its time limit was removed again");
        } else {
          kLog.warn("could not remove a session saved after its time limit",
                    {{"error", removed.error().display()}});
        }
      });
}

KeychainResult<void> SerialKeychain::remove() {
  return queue_and_wait<KeychainResult<void>>(*worker_, bound_, Abandoned::Run,
                                              [inner = inner_] { return inner->remove(); });
}

}  // namespace quorvel::state
