/*
 * Writes newline-terminated JSON lines to a file descriptor from one background thread. answer()
 * supplies replies and the Delivery sink supplies events. Both go through push into one queue,
 * where only events count toward the pending limit and are dropped past it, while answers are
 * always queued. After the first write error the thread discards later lines, and flush() returns
 * once the queue is written or a write has failed.
 */
#include "line_output.hpp"

#include <pthread.h>

#include "diag/logger.hpp"
#include "util/fs.hpp"

namespace quorvel {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::shell"};
}

class LineOutput::Delivery final : public EventDelivery {
 public:
  explicit Delivery(LineOutput& out) : out_(out) {}
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    // The payload is the sink's own serialisation: spliced in, not parsed again.
    std::string text = R"({"event":)";
    text += OrderedJson(name).dump();
    text += R"(,"payload":)";
    text += payload;
    text += '}';
    out_.push({std::move(text), true});
    return std::nullopt;
  }

 private:
  LineOutput& out_;
};

LineOutput::LineOutput(int fd, std::size_t max_pending_events)
    : fd_(fd),
      max_pending_events_(max_pending_events),
      delivery_(std::make_shared<Delivery>(*this)),
      thread_([this] { run(); }) {}

LineOutput::~LineOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LineOutput::answer(const OrderedJson& line) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of letting dump
  // throw.
  push({line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), false});
}

std::shared_ptr<EventDelivery> LineOutput::delivery() {
  return delivery_;
}

void LineOutput::push(Line line) {
  {
    std::lock_guard lock(mutex_);
    if (line.event) {
      if (pending_events_ >= max_pending_events_) {
        // Only the first drop in a run warns, and the total is reported once the queue drains.
        if (dropped_events_++ == 0)
          kLog.warn("events dropped: the reader of the output is not reading");
        return;
      }
      ++pending_events_;
    }
    pending_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void LineOutput::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || (pending_.empty() && !writing_); });
}

void LineOutput::run() {
  pthread_setname_np(pthread_self(), "quorvel-output");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is written
    Line line = std::move(pending_.front());
    pending_.pop_front();
    // The event count drops before the failed check, so discarded lines still free room for new
    // events.
    if (line.event) --pending_events_;
    if (failed_) continue;
    writing_ = true;
    // The lock is released during the write so push and flush are not held up by a slow reader.
    lock.unlock();
    line.text.push_back('\n');
    const auto error = util::write_all(fd_, line.text);
    lock.lock();
    writing_ = false;
    if (error) {
      failed_ = true;  // the reader is gone: what follows is dropped
      kLog.warn("the output could not be written", {{"kind", util::io_error_kind(error)}});
    }
    // dropped_events_ resets only once the queue is empty, so one summary covers each full period.
    if (pending_.empty() && dropped_events_ > 0) {
      kLog.warn("events were dropped while the output was full", {{"count", dropped_events_}});
      dropped_events_ = 0;
    }
    changed_.notify_all();
  }
}

}  // namespace quorvel
