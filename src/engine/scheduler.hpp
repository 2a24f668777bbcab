#pragma once
// The capture scheduler's loop: sleeps until the next capture moment (never longer than 15 s
// at a time, so a changed clock or a lost wake-up is noticed), then runs one capture tick.
// `pass()` is one turn of the loop; the driver thread only waits between turns.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/engine.hpp"

namespace quorvel::engine {

inline constexpr std::chrono::milliseconds kLongestWait{15'000};
inline constexpr std::chrono::milliseconds kUnchangedBackOff{1'000};

class Scheduler {
 public:
  // How long the driver waits after a pass, and whether the engine's wake-up ends that wait.
  struct Wait {
    std::chrono::milliseconds duration{0};
    bool wakeable = true;
    bool operator==(const Wait&) const = default;
  };

  explicit Scheduler(std::shared_ptr<TrackingEngine> engine,
                     std::chrono::milliseconds longest_wait = kLongestWait);
  ~Scheduler();  // stops and joins the driver
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One turn: a due capture runs its tick here; otherwise the answer is the wait until the
  // capture moment, at most the longest wait.
  Wait pass();

  // Starts the driver thread "quorvel-sched" once; later calls do nothing.
  void start();

 private:
  void run();

  std::shared_ptr<TrackingEngine> engine_;
  std::chrono::milliseconds longest_wait_;
  std::mutex mutex_;  // guards stopping_ for the back-off sleep
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace quorvel::engine
