#pragma once
// JSON lines to a file descriptor (the headless bridge's standard output): answers and events
// are queued in the order they come and written by a thread of their own. Events are emitted
// with core locks held, so a reader that is slow, or stops reading, must hold up this thread
// only, never tracking control.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/events.hpp"

namespace quorvel {

class LineOutput {
 public:
  static constexpr std::size_t kMaxPendingEvents = 10'000;

  explicit LineOutput(int fd, std::size_t max_pending_events = kMaxPendingEvents);
  // Writes what is queued, then ends the thread.
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Queues an answer; answers are never dropped.
  void answer(const OrderedJson& line);
  // The delivery of events: {"event":name,"payload":...} lines, queued. While more than the
  // limit of events wait, further events are dropped (as an event with nowhere to go is).
  std::shared_ptr<EventDelivery> delivery();
  // Waits until everything queued so far is written (or the output failed).
  void flush();

 private:
  class Delivery;
  struct Line {
    std::string text;
    bool event = false;
  };
  void push(Line line);
  void run();

  const int fd_;
  const std::size_t max_pending_events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> pending_;
  std::size_t pending_events_ = 0;
  std::size_t dropped_events_ = 0;
  bool writing_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::shared_ptr<Delivery> delivery_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace quorvel
