#pragma once
// An EventDelivery that keeps what it is given: "quorvel://name {payload}".
#include <mutex>
#include <string>
#include <vector>

#include "bridge/events.hpp"

namespace quorvel::testing {

class RecordingDelivery final : public EventDelivery {
 public:
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(name) + " " + payload);
    return std::nullopt;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace quorvel::testing
