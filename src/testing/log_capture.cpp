/*
 * Gathers the process's log records for a test by installing a collector that turns each record
 * into a `LoggedEvent` and appends it to shared storage. The collector stores events under a mutex
 * and wakes any `wait_for` callers through a condition variable. Queries copy the stored events
 * under that mutex and filter the copy. The destructor removes the collector.
 */
#include "testing/log_capture.hpp"

#include <type_traits>
#include <variant>

namespace quorvel::testing {
namespace {
// Turns a field value into text: `Text` and `Debug` give their string, `bool` gives "true" or
// "false", and any other alternative goes through `std::to_string`.
std::string text_of(const diag::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, diag::Text>)
          return std::string(v.value);
        else if constexpr (std::is_same_v<T, diag::Debug>)
          return v.value;
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else
          return std::to_string(v);
      },
      value);
}
}  // namespace

LogCapture::LogCapture() {
  diag::init(std::nullopt, "0.0.0-test");
  // Captures the shared_ptr by value, so the storage stays alive for as long as the collector
  // holds it.
  diag::set_collector([shared = shared_](const diag::Record& r) {
    LoggedEvent e{r.level, std::string(r.target), std::string(r.message), {}};
    // Fields are keyed by name, so a later field with the same name replaces an earlier one.
    for (const auto& f : r.fields) e.fields[std::string(f.name)] = text_of(f.value);
    {
      std::lock_guard lock(shared->mutex);
      shared->events.push_back(std::move(e));
    }
    // Notifies after the lock is released, so woken waiters do not block again on the mutex.
    shared->cv.notify_all();
  });
}

LogCapture::~LogCapture() {
  diag::set_collector(nullptr);
}

std::vector<LoggedEvent> LogCapture::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

std::vector<LoggedEvent> LogCapture::with_message(std::string_view message) const {
  std::vector<LoggedEvent> out;
  // Filters a snapshot, so events that arrive during the loop are not included.
  for (auto& e : events())
    if (e.message == message) out.push_back(e);
  return out;
}

bool LogCapture::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate runs under the lock on every wake-up. The result is false when the timeout
  // passes with no matching message.
  return shared_->cv.wait_for(lock, timeout, [&] {
    for (const auto& e : shared_->events)
      if (e.message == message) return true;
    return false;
  });
}

}  // namespace quorvel::testing
