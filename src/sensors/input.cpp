#include "sensors/input.hpp"

#include "diag/logger.hpp"

namespace quorvel::sensors {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::sensors::input"};
}

InputCounter::InputCounter(std::unique_ptr<InputBackend> backend)
    : backend_(std::move(backend)), counters_(std::make_shared<InputCounters>()) {}

InputCounter::~InputCounter() {
  stop();
}

std::expected<void, InputError> InputCounter::start() {
  std::lock_guard lock(handle_mutex_);
  if (handle_) {
    if (handle_->is_running()) return {};
    // the hook thread died on its own: replace it
    handle_->stop();
    handle_.reset();
  }
  counters_->keyboard.store(0);
  counters_->mouse.store(0);
  auto handle = backend_->start_hooks(counters_);
  if (!handle) return std::unexpected(std::move(handle.error()));
  handle_ = std::move(*handle);
  kLog.debug("input counter started");
  return {};
}

void InputCounter::stop() {
  std::unique_ptr<HookHandle> handle;
  {
    std::lock_guard lock(handle_mutex_);
    handle = std::move(handle_);
  }
  if (!handle) return;
  handle->stop();
  kLog.debug("input counter stopped, hooks removed");
}

bool InputCounter::is_running() const {
  std::lock_guard lock(handle_mutex_);
  return handle_ && handle_->is_running();
}

InputCounts InputCounter::take_counts() {
  // Two separate exchanges: an event landing between them counts in the next interval.
  InputCounts counts;
  counts.keyboard = counters_->keyboard.exchange(0, std::memory_order_relaxed);
  counts.mouse = counters_->mouse.exchange(0, std::memory_order_relaxed);
  return counts;
}

}  // namespace quorvel::sensors
