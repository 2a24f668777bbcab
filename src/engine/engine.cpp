#include "engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "diag/logger.hpp"
#include "util/text.hpp"

namespace quorvel::engine {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::engine"};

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

// The probe answers cleaned texts; an empty one is absent from the capture.
std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// --- the lock ----------------------------------------------------------------------------------

EngineLock::EngineLock(TrackingEngine& engine)
    : engine_(&engine), state_(&engine.state_), lock_(engine.mutex_) {}

EngineLock::~EngineLock() {
  if (run_changes_.empty()) return;
  if (lock_.owns_lock()) lock_.unlock();
  RunHook hook;
  {
    std::lock_guard lock(engine_->hook_mutex_);
    hook = engine_->run_hook_;
  }
  if (!hook) return;
  for (const auto& change : run_changes_) {
    try {
      hook(change);
    } catch (const std::exception& e) {
      kLog.warn("the run hook failed", {{"error", e.what()}});
    }
  }
}

void EngineLock::stop_run(TrackerState new_state, std::string_view reason) {
  auto& s = engine_->state_;
  if (s.run && s.started_at)
    run_changes_.push_back(state::RunRecord{.user_id = s.run->user_id,
                                            .organisation_id = s.run->organisation_id,
                                            .started_at = *s.started_at,
                                            .stopped_at = engine_->ports_.clock->now_ms(),
                                            .reason = std::string(reason)});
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
  s.shown_owner = Identity{run.user_id, run.organisation_id};
  s.run = std::move(run);
  s.interval_minutes = d;
  s.started_at = now;
  s.next_capture_at = saturating_add(now, static_cast<std::int64_t>(d) * 60'000);
  s.last_capture_at.reset();
  s.state = s.online ? TrackerState::Tracking : TrackerState::Offline;
  run_changes_.push_back(state::RunRecord{
      .user_id = s.run->user_id, .organisation_id = s.run->organisation_id, .started_at = now});
  publish();
}

TrackerSnapshot EngineLock::snapshot() const {
  const auto& s = engine_->state_;
  if (is_running(s.state) || (s.identity && s.identity == s.shown_owner))
    return TrackerSnapshot{s.state, s.shown_target, s.started_at, s.next_capture_at,
                           s.last_capture_at};
  return TrackerSnapshot{s.state, std::nullopt, s.started_at, s.next_capture_at, std::nullopt};
}

void EngineLock::publish() {
  engine_->ports_.events->emit(snapshot());
}

// --- the engine --------------------------------------------------------------------------------

TrackingEngine::TrackingEngine(EnginePorts ports, EngineOptions options)
    : ports_(std::move(ports)), options_(options) {}

void TrackingEngine::stop_run(TrackerState new_state, std::string_view reason) {
  lock().stop_run(new_state, reason);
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
    guard.stop_run(TrackerState::BlockedPermissions, "permissions");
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

void TrackingEngine::set_run_hook(RunHook hook) {
  std::lock_guard lock(hook_mutex_);
  run_hook_ = std::move(hook);
}

void TrackingEngine::release_capture_memory() {
  if (ports_.screen) ports_.screen->release_memory();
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

std::optional<TrackingEngine::TickCopy> TrackingEngine::begin_tick() {
  auto guard = lock();
  auto& s = guard.state();
  // Only a due moment of a running run, one tick at a time.
  if (s.capture_in_progress || !is_running(s.state) || !s.next_capture_at ||
      ports_.clock->now_ms() < *s.next_capture_at)
    return std::nullopt;
  if (!s.settings || !s.run) return std::nullopt;
  s.capture_in_progress = true;
  return TickCopy{*s.settings, *s.run, s.run_id, s.interval_minutes};
}

// The counts of the interval, or nothing when they fall below the organisation's threshold.
std::optional<sensors::InputCounts> TrackingEngine::apply_activity_rule(const TickCopy& tick) {
  const sensors::InputCounts counts = ports_.input->take_counts();
  if (options_.activity_from_idle) {
    const auto idle = ports_.idle->idle_seconds();
    const bool active = idle && std::uint64_t{*idle} < std::uint64_t{tick.interval_minutes} * 60;
    if (tick.settings.min_activity_threshold > 0 && options_.threshold_enforced && !active) {
      kLog.diag("interval skipped: no input during the interval",
                {{"idle_seconds", idle ? std::int64_t{*idle} : -1},
                 {"threshold", tick.settings.min_activity_threshold}});
      return std::nullopt;
    }
    return sensors::InputCounts{};
  }
  const std::uint64_t activity = saturating_add(counts.keyboard, counts.mouse);
  if (activity < tick.settings.min_activity_threshold && options_.threshold_enforced) {
    kLog.diag("interval skipped: below the activity threshold",
              {{"keyboard", counts.keyboard},
               {"mouse", counts.mouse},
               {"threshold", tick.settings.min_activity_threshold},
               {"hooks_running", ports_.input->is_running()}});
    return std::nullopt;
  }
  // Where the display server hides other apps' input the counts say nothing: 0 is recorded.
  if (!options_.counts_enabled) return sensors::InputCounts{};
  return sensors::InputCounts{to_u32(counts.keyboard), to_u32(counts.mouse)};
}

// Whose capture it is, when, and what the user was doing: all but the pictures. The moment
// is taken before the screenshot, which may take a while.
queue::NewCapture TrackingEngine::describe_capture(const TickCopy& tick,
                                                   const sensors::InputCounts& counts) {
  queue::NewCapture c;
  c.user_id = tick.run.user_id;
  c.organisation_id = tick.run.organisation_id;
  c.project_id = tick.run.target.project_id;
  c.task_id = tick.run.target.task_id;
  c.custom_task_name = tick.run.target.custom_task_name;
  c.interval_minutes = tick.interval_minutes;
  c.keyboard_count = counts.keyboard;
  c.mouse_count = counts.mouse;
  c.idle_seconds = ports_.idle->idle_seconds();
  if (auto window = ports_.window->active_window()) {
    c.window_title = unless_empty(std::move(window->title));
    c.app_name = unless_empty(std::move(window->app_name));
  }
  c.captured_at = ports_.clock->now_ms();
  c.id = uuids_.next(c.captured_at);
  return c;
}

// A failed screenshot ends the interval, unless the failure is a permission the system has
// withdrawn meanwhile: then the run is blocked instead.
BridgeResult<capture::CapturedImages> TrackingEngine::take_screenshot(const TickCopy& tick) {
  auto images =
      ports_.screen->capture(tick.settings.capture_all_monitors, tick.settings.blur_screenshots);
  if (images) return std::move(*images);
  BridgeError error = images.error().to_bridge();
  kLog.warn("screenshot failed", {{"code", error.code_name()}});
  if (error.code() == ErrorCode::PermissionDenied && !ports_.permissions->report().ready) {
    permissions_changed(false);
  } else {
    finish_interval(*this, tick.run_id, false, 0);
  }
  return std::unexpected(std::move(error));
}

// Into the queue; then the interface, the uploader and the shell's hook hear of it.
BridgeResult<void> TrackingEngine::queue_capture(const TickCopy& tick, queue::NewCapture capture) {
  const std::int64_t captured_at = capture.captured_at;
  const auto keyboard = capture.keyboard_count;
  const auto mouse = capture.mouse_count;
  auto summary = ports_.sink->insert(std::move(capture));
  if (!summary) {
    BridgeError error = summary.error().to_bridge();
    kLog.warn("a capture could not be queued", {{"code", error.code_name()}});
    finish_interval(*this, tick.run_id, false, 0);
    return std::unexpected(std::move(error));
  }

  kLog.diag(
      "capture queued",
      {{"keyboard", keyboard}, {"mouse", mouse}, {"interval_minutes", tick.interval_minutes}});
  ports_.events->emit(*summary);
  if (auto status = ports_.sink->status(tick.run.user_id)) {
    ports_.events->emit(*status);
  } else {
    kLog.warn("queue status unavailable after a capture",
              {{"code", code_name(status.error().bridge_code())}});
  }
  ports_.uploader->wake();
  call_capture_hook(*summary, tick.run.target);
  finish_interval(*this, tick.run_id, true, captured_at);
  return {};
}

BridgeResult<void> TrackingEngine::capture_tick() {
  auto tick = begin_tick();
  if (!tick) return {};
  TickGuard in_progress(*this);

  // A permission withdrawn during the run blocks it; no interval is finished.
  if (!ports_.permissions->report().ready) {
    permissions_changed(false);
    return {};
  }
  auto counts = apply_activity_rule(*tick);
  if (!counts) {
    finish_interval(*this, tick->run_id, false, 0);
    return {};
  }
  // the tick's own cost (probes, screenshot, encoding, insert), for the log
  const auto began = std::chrono::steady_clock::now();
  queue::NewCapture capture = describe_capture(*tick, *counts);
  auto images = QUORVEL_TRY(take_screenshot(*tick));
  capture.monitor_count = images.monitor_count;
  capture.content_type = std::move(images.content_type);
  capture.original = std::move(images.original);
  capture.thumb = std::move(images.thumb);
  capture.tooltip = std::move(images.tooltip);
  auto queued = queue_capture(*tick, std::move(capture));
  const auto took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
  kLog.debug("capture tick finished",
             {{"duration_ms", std::round(took.count() * 10) / 10}, {"queued", queued.has_value()}});
  return queued;
}

}  // namespace quorvel::engine
