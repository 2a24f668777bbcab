#pragma once
// The tracking engine: the tracker's state, the current run and the capture tick. It does no
// platform work itself; everything it touches is a port handed in at start-up (ports.hpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.hpp"
#include "bridge/events.hpp"
#include "bridge/records.hpp"
#include "engine/ports.hpp"
#include "state/last_stop.hpp"
#include "util/notify.hpp"
#include "util/uuid.hpp"

namespace quorvel::engine {

struct EnginePorts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<sensors::InputCounter> input;
  std::shared_ptr<sensors::IdleProbe> idle;
  std::shared_ptr<sensors::WindowProbe> window;
  std::shared_ptr<capture::ScreenCapturer> screen;
  std::shared_ptr<queue::CaptureSink> sink;
  std::shared_ptr<queue::UploadTrigger> uploader;
  std::shared_ptr<state::PermissionsProbe> permissions;
  std::shared_ptr<EventSink> events;
};

struct EngineOptions {
  bool counts_enabled = true;      // false: captures record 0 keyboard and 0 mouse events
  bool threshold_enforced = true;  // the activity rule applies
  // Where input cannot be counted: an interval is active when the idle probe saw input
  // during it (idle seconds shorter than the interval), and inactive otherwise.
  bool activity_from_idle = false;
};

// The signed-in user as the engine knows it.
struct Identity {
  std::string user_id;
  std::string organisation_id;
  bool operator==(const Identity&) const = default;
};

// Whom and what the captures of the current run are attributed to.
struct TrackingRun {
  std::string user_id;
  std::string organisation_id;
  TrackingTarget target;
};

// Guarded by the engine lock.
struct EngineState {
  TrackerState state = TrackerState::Stopped;
  std::optional<TrackerSettings> settings;
  std::optional<TrackingRun> run;
  std::optional<TrackingTarget> shown_target;  // the run's or the last run's, for snapshots
  std::optional<Identity> shown_owner;         // whose run that target was
  std::optional<Identity> identity;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> next_capture_at;
  std::optional<std::int64_t> last_capture_at;
  std::uint32_t interval_minutes = 0;
  std::uint64_t run_id = 0;
  bool online = false;
  bool capture_in_progress = false;
  bool start_in_progress = false;  // a start is waiting for the input hooks, lock let go
};

// Called after each queued capture with its summary and the run's target.
using CaptureHook = std::function<void(const CaptureSummary&, const TrackingTarget&)>;
// Called when a run starts (no stop yet) and when it ends, with the engine lock let go.
using RunHook = std::function<void(const state::RunRecord&)>;

class TrackingEngine;

// The engine lock, held for as long as this lives, with the operations that need it.
class EngineLock {
 public:
  EngineState& state() { return *state_; }
  EngineState* operator->() { return state_; }

  // Starts a run with the stored settings (the input counter already started): the counts so
  // far are dropped, the first capture is one drawn interval from now, the state becomes
  // "tracking" or "offline" by the online flag, and the snapshot is published. The caller
  // wakes the scheduler once the lock is released.
  void begin_run(TrackingRun run);
  // Ends the run: new run id, no run and no schedule, input hooks stopped, the snapshot
  // published, the scheduler woken. The settings, the shown target and the last capture stay.
  // `reason` is what the run hook records ("user", "quit", "permissions"...) when a run ended.
  void stop_run(TrackerState new_state, std::string_view reason);
  // Hands the current snapshot to the event sink (in the order of the changes).
  void publish();
  // The target and the last capture belong to the user who ran them: outside a run they are
  // shown only while that same user and organisation are signed in.
  TrackerSnapshot snapshot() const;
  std::unique_lock<std::mutex>& native() { return lock_; }
  // Lets the lock go, then tells the run hook what started or ended meanwhile.
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  friend class TrackingEngine;
  explicit EngineLock(TrackingEngine& engine);
  TrackingEngine* engine_;
  EngineState* state_;
  std::unique_lock<std::mutex> lock_;
  std::vector<state::RunRecord> run_changes_;
};

class TrackingEngine {
 public:
  explicit TrackingEngine(EnginePorts ports, EngineOptions options = {});
  TrackingEngine(const TrackingEngine&) = delete;
  TrackingEngine& operator=(const TrackingEngine&) = delete;

  const EnginePorts& ports() const { return ports_; }
  const EngineOptions& options() const { return options_; }

  EngineLock lock() { return EngineLock(*this); }

  // One capture attempt at the scheduled moment (run by the scheduler on its own thread).
  [[nodiscard]] BridgeResult<void> capture_tick();

  void stop_run(TrackerState new_state, std::string_view reason);
  TrackerSnapshot snapshot();
  void publish();
  // A permission report arrived: not ready blocks a run; ready lifts a block (to "stopped").
  void permissions_changed(bool ready);
  // The connectivity verdict: switches between "tracking" and "offline".
  void set_online(bool online);

  void wake_scheduler() { wake_.notify(); }
  util::Notify& wake_up() { return wake_; }

  // Waits while a capture tick is in progress, at most `limit`; true when none runs anymore.
  bool wait_for_capture_end(std::chrono::milliseconds limit);

  // Installs (or, with an empty function, clears) the hook called after each queued capture.
  void set_capture_hook(CaptureHook hook);
  // Installs (or clears) the hook told of each run's start and end.
  void set_run_hook(RunHook hook);

  // Gives back the capture pipeline's working memory (frames, pictures, the display
  // server's segment); the next capture makes it again.
  void release_capture_memory();

  // The interval length for these settings, drawn from the random source.
  std::uint32_t draw_interval(const TrackerSettings& settings);

 private:
  friend class EngineLock;
  struct TickCopy;
  class TickGuard;

  // The phases of a capture tick, in their order.
  std::optional<TickCopy> begin_tick();
  std::optional<sensors::InputCounts> apply_activity_rule(const TickCopy& tick);
  queue::NewCapture describe_capture(const TickCopy& tick, const sensors::InputCounts& counts);
  BridgeResult<capture::CapturedImages> take_screenshot(const TickCopy& tick);
  BridgeResult<void> queue_capture(const TickCopy& tick, queue::NewCapture capture);
  void end_tick();
  void call_capture_hook(const CaptureSummary& summary, const TrackingTarget& target);

  EnginePorts ports_;
  EngineOptions options_;
  std::mutex mutex_;  // the engine lock
  EngineState state_;
  std::condition_variable capture_finished_;
  util::Notify wake_;
  std::mutex hook_mutex_;
  CaptureHook hook_;
  RunHook run_hook_;
  util::UuidV7Generator uuids_;
};

// Part of the scheduler, kept beside the engine state it works on.

// What the scheduler should wait for.
struct CaptureCheck {
  bool scheduled = false;
  std::int64_t moment = 0;
  bool operator==(const CaptureCheck&) const = default;
};

// Draws `captureIntervalMinMinutes..captureIntervalMaxMinutes`, clamped to the bounds.
std::uint32_t draw_interval(RandomSource& random, const TrackerSettings& settings);

// The next capture moment; re-draws it from now when the clock was set back by more than
// the current interval plus a minute.
CaptureCheck next_capture_check(TrackingEngine& engine);

// Ends a capture tick's interval: draws the next one from now for the same run, or only
// records a queued capture's moment when the run has stopped meanwhile.
void finish_interval(TrackingEngine& engine, std::uint64_t run_id, bool captured,
                     std::int64_t captured_at);

}  // namespace quorvel::engine
