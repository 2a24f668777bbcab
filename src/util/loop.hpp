#pragma once
// A long-lived loop: one thread runs `pass()`, which does one round of work and answers how
// long to wait, then waits for that long or for a wake-up, whichever comes first. Tests call
// the pass directly with a fake clock; the driver itself stays thin.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "util/notify.hpp"

namespace quorvel::util {

class LoopDriver {
 public:
  using Pass = std::function<std::chrono::milliseconds()>;

  // `name` becomes the thread's name (at most 15 bytes are kept).
  LoopDriver(std::string name, Pass pass);
  ~LoopDriver();  // stops and joins
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;

  // Starts the thread once; later calls do nothing.
  void start();
  // Ends the wait early; remembered when given during a pass.
  void wake() { notify_.notify(); }
  void stop();

 private:
  void run();
  std::string name_;
  Pass pass_;
  Notify notify_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quorvel::util
