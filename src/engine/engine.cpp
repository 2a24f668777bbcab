#include "engine/engine.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "diag/logger.hpp"
#include "util/text.hpp"

namespace quorvel::engine {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::engine"};
constexpr std::size_t kMaxTitleChars = 1000;
constexpr std::size_t kMaxAppNameChars = 200;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

std::uint32_t to_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Trimmed, absent when empty, cut to `max_chars` characters.
std::optional<std::string> clean_window_text(const std::optional<std::string>& text,
                                             std::size_t max_chars) {
  if (!text) return std::nullopt;
  auto trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(util::cut_chars(trimmed, max_chars));
}

}  // namespace

// --- the lock ----------------------------------------------------------------------------------

EngineLock::EngineLock(TrackingEngine& engine)
    : engine_(&engine), state_(&engine.state_), lock_(engine.mutex_) {}

void EngineLock::stop_run(TrackerState new_state) {
  auto& s = engine_->state_;
  ++s.run_id;
  s.run.reset();
  s.state = new_state;
  s.started_at.reset();
  s.next_capture_at.reset();
  engine_->ports_.input->stop();
  publish();
  engine_->wake_scheduler();
}

void EngineLock::begin_run(TrackingRun run) {
  auto& s = *state_;
  const auto& ports = engine_->ports_;
  ports.input->take_counts();  // what was counted before the start is not part of the run
  const std::int64_t now = ports.clock->now_ms();
  const std::uint32_t d = s.settings ? engine_->draw_interval(*s.settings) : 1;
  ++s.run_id;
  s.shown_target = run.target;
  s.run = std::move(run);
  s.interval_minutes = d;
  s.started_at = now;
  s.next_capture_at = saturating_add(now, static_cast<std::int64_t>(d) * 60'000);
  s.last_capture_at.reset();
  s.state = s.online ? TrackerState::Tracking : TrackerState::Offline;
  publish();
}

TrackerSnapshot EngineLock::snapshot() const {
  const auto& s = engine_->state_;
  return TrackerSnapshot{s.state, s.shown_target, s.started_at, s.next_capture_at,
                         s.last_capture_at};
}

void EngineLock::publish() {
  engine_->ports_.events->emit(snapshot());
}

// --- the engine --------------------------------------------------------------------------------

TrackingEngine::TrackingEngine(EnginePorts ports, EngineOptions options)
    : ports_(std::move(ports)), options_(options) {}

void TrackingEngine::stop_run(TrackerState new_state) {
  lock().stop_run(new_state);
}

TrackerSnapshot TrackingEngine::snapshot() {
  return lock().snapshot();
}

void TrackingEngine::publish() {
  lock().publish();
}

void TrackingEngine::permissions_changed(bool ready) {
  auto guard = lock();
  if (ready && guard->state == TrackerState::BlockedPermissions) {
    guard->state = TrackerState::Stopped;  // tracking does not resume by itself
    guard.publish();
  } else if (!ready && is_running(guard->state)) {
    guard.stop_run(TrackerState::BlockedPermissions);
  }
}

void TrackingEngine::set_online(bool online) {
  {
    auto guard = lock();
    if (guard->online == online) return;
    guard->online = online;
    const TrackerState wanted = online ? TrackerState::Tracking : TrackerState::Offline;
    if (is_running(guard->state) && guard->state != wanted) {
      guard->state = wanted;  // the schedule goes on: captures wait in the queue while offline
      guard.publish();
    }
  }
  if (online) ports_.uploader->wake();
}

bool TrackingEngine::wait_for_capture_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return capture_finished_.wait_for(lock, limit, [this] { return !state_.capture_in_progress; });
}

void TrackingEngine::set_capture_hook(CaptureHook hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

std::uint32_t TrackingEngine::draw_interval(const TrackerSettings& settings) {
  return engine::draw_interval(*ports_.random, settings);
}

void TrackingEngine::call_capture_hook(const CaptureSummary& summary,
                                       const TrackingTarget& target) {
  std::lock_guard lock(hook_mutex_);
  if (!hook_) return;
  // The hook belongs to the shell; whatever it does, the capture is queued and its interval
  // must still be finished.
  try {
    hook_(summary, target);
  } catch (const std::exception& e) {
    kLog.warn("the capture hook failed", {{"error", e.what()}});
  } catch (...) {
    kLog.warn("the capture hook failed");
  }
}

void TrackingEngine::end_tick() {
  {
    std::lock_guard lock(mutex_);
    state_.capture_in_progress = false;
  }
  capture_finished_.notify_all();
}

// What a tick copies out of the state before it lets the lock go.
struct TrackingEngine::TickCopy {
  TrackerSettings settings;
  TrackingRun run;
  std::uint64_t run_id = 0;
  std::uint32_t interval_minutes = 0;
};

// Clears "capture in progress" however the tick ends, an exception included, so that one
// failed tick never wedges the engine.
class TrackingEngine::TickGuard {
 public:
  explicit TickGuard(TrackingEngine& engine) : engine_(engine) {}
  ~TickGuard() { engine_.end_tick(); }
  TickGuard(const TickGuard&) = delete;
  TickGuard& operator=(const TickGuard&) = delete;

 private:
  TrackingEngine& engine_;
};

BridgeResult<void> TrackingEngine::capture_tick() {
  // 1-2. Only a due moment of a running run, one tick at a time; copy what the tick needs.
  TickCopy copy;
  {
    auto guard = lock();
    auto& s = guard.state();
    if (s.capture_in_progress || !is_running(s.state) || !s.next_capture_at ||
        ports_.clock->now_ms() < *s.next_capture_at)
      return {};
    if (!s.settings || !s.run) return {};
    copy = TickCopy{*s.settings, *s.run, s.run_id, s.interval_minutes};
    s.capture_in_progress = true;
  }
  TickGuard in_progress(*this);

  // 3. A permission withdrawn during the run blocks it; no interval is finished.
  if (!ports_.permissions->report().ready) {
    permissions_changed(false);
    return {};
  }

  // 4. The activity rule.
  const InputCounts counts = ports_.input->take_counts();
  const std::uint64_t activity = saturating_add(counts.keyboard, counts.mouse);
  if (activity < copy.settings.min_activity_threshold && options_.threshold_enforced) {
    kLog.diag("interval skipped: below the activity threshold",
              {{"keyboard", counts.keyboard},
               {"mouse", counts.mouse},
               {"threshold", copy.settings.min_activity_threshold},
               {"hooks_running", ports_.input->is_running()}});
    finish_interval(*this, copy.run_id, false, 0);
    return {};
  }
  // 5.
  const std::uint32_t keyboard = options_.counts_enabled ? to_u32(counts.keyboard) : 0;
  const std::uint32_t mouse = options_.counts_enabled ? to_u32(counts.mouse) : 0;

  // 6-7. Idle time and the active window.
  const std::optional<std::uint32_t> idle = ports_.idle->idle_seconds();
  WindowInfo window;
  if (auto w = ports_.window->active_window()) {
    window.title = clean_window_text(w->title, kMaxTitleChars);
    window.app_name = clean_window_text(w->app_name, kMaxAppNameChars);
  }

  // 8-9. The screenshot.
  const std::int64_t captured_at = ports_.clock->now_ms();
  auto images =
      ports_.screen->capture(copy.settings.capture_all_monitors, copy.settings.blur_screenshots);
  if (!images) {
    BridgeError error = to_bridge_error(images.error());
    kLog.warn("screenshot failed", {{"code", error.code_name()}});
    if (error.code() == ErrorCode::PermissionDenied && !ports_.permissions->report().ready) {
      permissions_changed(false);
    } else {
      finish_interval(*this, copy.run_id, false, 0);
    }
    return std::unexpected(std::move(error));
  }

  // 10-12. Into the queue.
  NewCapture capture{
      .id = uuids_.next(captured_at),
      .user_id = copy.run.user_id,
      .organisation_id = copy.run.organisation_id,
      .project_id = copy.run.target.project_id,
      .task_id = copy.run.target.task_id,
      .custom_task_name = copy.run.target.custom_task_name,
      .captured_at = captured_at,
      .interval_minutes = copy.interval_minutes,
      .keyboard_count = keyboard,
      .mouse_count = mouse,
      .idle_seconds = idle,
      .window_title = std::move(window.title),
      .app_name = std::move(window.app_name),
      .images = std::move(*images),
  };
  auto summary = ports_.sink->insert(std::move(capture));
  if (!summary) {
    kLog.warn("a capture could not be queued", {{"code", summary.error().code_name()}});
    finish_interval(*this, copy.run_id, false, 0);
    return std::unexpected(std::move(summary.error()));
  }

  // 13-17. Tell everyone.
  kLog.diag(
      "capture queued",
      {{"keyboard", keyboard}, {"mouse", mouse}, {"interval_minutes", copy.interval_minutes}});
  ports_.events->emit(*summary);
  if (auto status = ports_.sink->status(copy.run.user_id)) {
    ports_.events->emit(*status);
  } else {
    kLog.warn("queue status unavailable after a capture", {{"code", status.error().code_name()}});
  }
  ports_.uploader->wake();
  call_capture_hook(*summary, copy.run.target);

  // 18.
  finish_interval(*this, copy.run_id, true, captured_at);
  return {};
}

}  // namespace quorvel::engine
