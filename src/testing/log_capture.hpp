#pragma once
// Collects the log events of a test: `LogCapture logs; ...; logs.messages("target")`.
// Installs the process logger (without a file) on first use and replaces the collector, so
// one capture at a time.
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "diag/logger.hpp"

namespace quorvel::testing {

struct CapturedEvent {
  diag::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text
};

class LogCapture {
 public:
  LogCapture() {
    diag::init(std::nullopt, "0.0.0-test");
    diag::set_collector([this](const diag::Record& r) {
      CapturedEvent e{r.level, std::string(r.target), std::string(r.message), {}};
      for (const auto& f : r.fields) e.fields.emplace_back(std::string(f.name), text_of(f.value));
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    });
  }
  ~LogCapture() { diag::set_collector(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The messages of the events with this target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.target == target) out.push_back(e.message);
    return out;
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
    std::lock_guard lock(mutex_);
    events_.clear();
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
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace quorvel::testing
