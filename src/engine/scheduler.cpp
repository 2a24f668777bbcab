#include "engine/scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "diag/logger.hpp"

namespace quorvel::engine {
namespace {

constexpr diag::Logger kEngineLog{"quorvel_desktop_lib::engine"};
constexpr diag::Logger kLog{"quorvel_desktop_lib::engine::scheduler"};
constexpr std::int64_t kMinuteMs = 60'000;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t minutes_ms(std::uint32_t minutes) {
  return static_cast<std::int64_t>(minutes) * kMinuteMs;
}

}  // namespace

std::uint32_t draw_interval(RandomSource& random, const TrackerSettings& settings) {
  const std::uint32_t min = settings.capture_interval_min_minutes;
  const std::uint32_t max = settings.capture_interval_max_minutes;
  const std::uint32_t r = random.uniform(min, max);
  const std::uint32_t hi = std::max(min, max);
  return r < min ? min : std::min(r, hi);
}

CaptureCheck next_capture_check(TrackingEngine& engine) {
  auto guard = engine.lock();
  auto& s = guard.state();
  if (!is_running(s.state) || !s.next_capture_at) return {};
  const std::int64_t now = engine.ports().clock->now_ms();
  const std::int64_t tolerance = s.run ? minutes_ms(s.interval_minutes) + kMinuteMs : kMinuteMs;
  if (s.settings && s.run && saturating_sub(*s.next_capture_at, now) > tolerance) {
    // The wall clock went back: the abandoned interval gets no capture.
    kEngineLog.warn("the clock was set back: the next capture is re-drawn from now");
    const std::uint32_t d = engine.draw_interval(*s.settings);
    s.interval_minutes = d;
    s.next_capture_at = saturating_add(now, minutes_ms(d));
    guard.publish();
  }
  return CaptureCheck{true, *s.next_capture_at};
}

void finish_interval(TrackingEngine& engine, std::uint64_t run_id, bool captured,
                     std::int64_t captured_at) {
  {
    auto guard = engine.lock();
    auto& s = guard.state();
    if (s.run_id == run_id && is_running(s.state)) {
      if (!s.settings) return;
      const std::uint32_t d = engine.draw_interval(*s.settings);
      if (s.run) s.interval_minutes = d;
      // The next interval starts now, when the tick's work is done.
      s.next_capture_at = saturating_add(engine.ports().clock->now_ms(), minutes_ms(d));
      if (captured) s.last_capture_at = captured_at;
      guard.publish();
    } else if (captured && !is_running(s.state)) {
      // The run stopped while the capture was being made: it is queued all the same. A newer
      // run keeps its own schedule.
      s.last_capture_at = captured_at;
      guard.publish();
    }
  }
  engine.wake_scheduler();
}

Scheduler::Scheduler(std::shared_ptr<TrackingEngine> engine, std::chrono::milliseconds longest_wait)
    : engine_(std::move(engine)), longest_wait_(longest_wait) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  engine_->wake_scheduler();
  if (thread_.joinable()) thread_.join();
}

Scheduler::Wait Scheduler::pass() {
  const CaptureCheck check = next_capture_check(*engine_);
  const std::int64_t now = engine_->ports().clock->now_ms();
  if (check.scheduled && now >= check.moment) {
    try {
      if (auto result = engine_->capture_tick(); !result)
        kLog.warn("capture tick failed", {{"code", result.error().code_name()}});
    } catch (...) {
      kLog.error("capture tick panicked");
    }
    if (next_capture_check(*engine_) != check) return Wait{std::chrono::milliseconds{0}, true};
    // The tick changed nothing (a capture already in progress, say): re-check soon, without
    // spinning and without letting a wake-up cut the pause short.
    return Wait{std::min(kUnchangedBackOff, longest_wait_), false};
  }
  auto wait = longest_wait_;
  if (check.scheduled)
    wait = std::min(wait, std::chrono::milliseconds{saturating_sub(check.moment, now)});
  return Wait{wait, true};
}

void Scheduler::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void Scheduler::run() {
  pthread_setname_np(pthread_self(), "quorvel-sched");
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const Wait wait = pass();
    if (wait.duration.count() <= 0) continue;
    if (wait.wakeable) {
      engine_->wake_up().wait_for(wait.duration);
    } else {
      std::unique_lock lock(mutex_);
      stop_cv_.wait_for(lock, wait.duration, [this] { return stopping_; });
    }
  }
}

}  // namespace quorvel::engine
