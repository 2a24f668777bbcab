#pragma once
// Collects the log events emitted while it lives (level, target, message, fields as text).
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "diag/logger.hpp"

namespace quorvel::testing {

class LogCapture {
 public:
  struct Line {
    diag::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // The field's value as text, or "" when absent.
    std::string field(std::string_view name) const {
      for (const auto& [n, v] : fields)
        if (n == name) return v;
      return {};
    }
  };

  LogCapture() {
    diag::init(std::nullopt, "2.0.4");
    diag::set_collector([this](const diag::Record& r) {
      Line line{r.level, std::string(r.target), std::string(r.message), {}};
      for (const auto& f : r.fields) line.fields.emplace_back(std::string(f.name), text(f.value));
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    });
  }
  ~LogCapture() { diag::set_collector(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<Line> with_message(std::string_view message) {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.message == message) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static std::string text(const diag::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, diag::Text>)
            return std::string(x.value);
          else if constexpr (std::is_same_v<T, diag::Debug>)
            return x.value;
          else
            return fmt::format("{}", x);
        },
        v);
  }
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace quorvel::testing
