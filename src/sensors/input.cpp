#include "sensors/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "diag/logger.hpp"
#include "util/result.hpp"

namespace quorvel::sensors {

ThreadHookHandle::ThreadHookHandle(std::thread thread, util::UniqueFd stop_fd,
                                   std::shared_ptr<std::atomic<bool>> alive)
    : thread_(std::move(thread)), stop_fd_(std::move(stop_fd)), alive_(std::move(alive)) {}

ThreadHookHandle::~ThreadHookHandle() {
  stop();
}

bool ThreadHookHandle::is_running() const {
  return alive_->load();
}

void ThreadHookHandle::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  // the thread polls this descriptor: the write wakes it at once
  while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::sensors::input"};
}

HookedInputCounter::HookedInputCounter(std::unique_ptr<InputBackend> backend,
                                       std::chrono::milliseconds start_bound)
    : backend_(std::move(backend)),
      counters_(std::make_shared<InputCounters>()),
      start_bound_(start_bound) {}

HookedInputCounter::~HookedInputCounter() {
  stop();
}

namespace {
// A backend start handed to its own thread: whoever comes second of the waiter (gave up) and
// the starter (finished) decides what happens to the hooks.
struct PendingStart {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<std::unique_ptr<HookHandle>, InputError>> result;
  bool abandoned = false;
};
}  // namespace

std::expected<void, InputError> HookedInputCounter::start() {
  std::uint64_t generation = 0;
  std::unique_ptr<HookHandle> dead;
  {
    std::lock_guard lock(handle_mutex_);
    if (handle_) {
      if (handle_->is_running()) return {};
      dead = std::move(handle_);  // the hook thread died on its own: replace it
    }
    counters_->keyboard.store(0);
    counters_->mouse.store(0);
    generation = ++generation_;
  }
  if (dead) dead->stop();

  auto pending = std::make_shared<PendingStart>();
  try {
    std::thread([backend = backend_, counters = counters_, pending] {
      auto started = backend->start_hooks(counters);
      std::unique_lock lock(pending->mutex);
      if (pending->abandoned) {
        lock.unlock();
        if (started) {
          (*started)->stop();
          kLog.info("input hooks that came up too late were removed");
        }
        return;
      }
      pending->result.emplace(std::move(started));
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(
        InputError{InputError::Kind::Failed, "could not start the input thread"});
  }

  std::expected<std::unique_ptr<HookHandle>, InputError> started;
  {
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, start_bound_, [&] { return pending->result.has_value(); })) {
      pending->abandoned = true;
      return std::unexpected(InputError{
          InputError::Kind::Failed,
          fmt::format("the input hooks did not start within {} ms", start_bound_.count())});
    }
    started = std::move(*pending->result);
  }
  auto hooks = QUORVEL_TRY(std::move(started));

  std::unique_lock lock(handle_mutex_);
  if (generation != generation_) {
    // stopped (or started again) while this start was waiting: its hooks are not wanted
    lock.unlock();
    hooks->stop();
    return std::unexpected(InputError{InputError::Kind::Failed, "stopped while starting"});
  }
  handle_ = std::move(hooks);
  kLog.debug("input counter started");
  return {};
}

void HookedInputCounter::stop() {
  std::unique_ptr<HookHandle> handle;
  {
    std::lock_guard lock(handle_mutex_);
    ++generation_;
    handle = std::move(handle_);
  }
  if (!handle) return;
  handle->stop();
  kLog.debug("input counter stopped, hooks removed");
}

bool HookedInputCounter::is_running() const {
  std::lock_guard lock(handle_mutex_);
  return handle_ && handle_->is_running();
}

InputCounts HookedInputCounter::take_counts() {
  // Two separate exchanges: an event landing between them counts in the next interval.
  InputCounts counts;
  counts.keyboard = counters_->keyboard.exchange(0, std::memory_order_relaxed);
  counts.mouse = counters_->mouse.exchange(0, std::memory_order_relaxed);
  return counts;
}

namespace {

class UncountedHandle final : public HookHandle {
 public:
  bool is_running() const override { return running_; }
  void stop() override { running_ = false; }

 private:
  std::atomic<bool> running_{true};
};

}  // namespace

std::expected<std::unique_ptr<HookHandle>, InputError> UncountedInputBackend::start_hooks(
    std::shared_ptr<InputCounters>) {
  return std::make_unique<UncountedHandle>();
}

}  // namespace quorvel::sensors
