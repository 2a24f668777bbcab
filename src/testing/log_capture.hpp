#pragma once
// Collects the log events of a test: installs the logger's collector for its lifetime.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag/logger.hpp"

namespace quorvel::testing {

struct LoggedEvent {
  diag::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // values in their text form
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEvent> events() const;
  // The events with this message.
  std::vector<LoggedEvent> with_message(std::string_view message) const;
  // Waits (up to `timeout`) until an event with this message has arrived, for events that
  // come from another thread.
  bool wait_for(std::string_view message,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // Shared with the collector, which a late event on another thread may still be running.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<LoggedEvent> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvel::testing
