#pragma once
// Collects the log events of a test: `LogCapture logs; ...; logs.messages("target")`.
// Installs the process logger (without a file) on first use and replaces the collector, so
// one capture at a time.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diag/logger.hpp"

namespace quorvel::testing {

struct CapturedEvent {
  diag::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text

  // The value of a field, or "" when the event has none of that name.
  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return {};
  }
};

class LogCapture {
 public:
  LogCapture() {
    diag::init(std::nullopt, "0.0.0-test");
    // The collector owns what it writes to: an event from another thread may still arrive
    // after this capture is gone.
    diag::set_collector([shared = shared_](const diag::Record& r) {
      CapturedEvent e{r.level, std::string(r.target), std::string(r.message), {}};
      for (const auto& f : r.fields) e.fields.emplace_back(std::string(f.name), text_of(f.value));
      {
        std::lock_guard lock(shared->mutex);
        shared->events.push_back(std::move(e));
      }
      shared->cv.notify_all();
    });
  }
  ~LogCapture() { diag::set_collector(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
  }
  // The messages of the events with this target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.target == target) out.push_back(e.message);
    return out;
  }
  // The events with this message, in order.
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // Waits until an event with this message has arrived (events logged by other threads).
  bool wait_for(std::string_view message,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, timeout, [&] {
      for (const auto& e : shared_->events)
        if (e.message == message) return true;
      return false;
    });
  }
  // Every message and field value, for "this text never reached the log" checks.
  std::string all_text() const {
    std::string out;
    for (const auto& e : events()) {
      out += e.message + "\n";
      for (const auto& [k, v] : e.fields) out += k + "=" + v + "\n";
    }
    return out;
  }
  void reset() {
    std::lock_guard lock(shared_->mutex);
    shared_->events.clear();
  }

 private:
  static std::string text_of(const diag::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, diag::Text>)
            return std::string(x.value);
          else if constexpr (std::is_same_v<T, diag::Debug>)
            return x.value;
          else if constexpr (std::is_same_v<T, bool>)
            return x ? "true" : "false";
          else
            return std::to_string(x);
        },
        v);
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvel::testing
