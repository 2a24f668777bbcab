#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/random.hpp"
#include "engine/scheduler.hpp"
#include "queue/store.hpp"
#include "testing/fake_ports.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using testing::FakeEnginePorts;
using testing::LogCapture;
constexpr std::int64_t kMinute = 60'000;

TrackerSettings settings(std::uint32_t min, std::uint32_t max, std::uint32_t threshold = 0) {
  return TrackerSettings{min, max, threshold, true, false, "2.0.0", "cfg-1"};
}

TrackingTarget target(std::string project = "p1") {
  return TrackingTarget{std::move(project), "Project", std::string("t1"), std::nullopt, "Task"};
}

class EngineTest : public ::testing::Test {
 protected:
  LogCapture logs;
  FakeEnginePorts fakes;
  std::shared_ptr<TrackingEngine> engine = std::make_shared<TrackingEngine>(fakes.ports());
  Scheduler scheduler{engine};
  std::int64_t t0 = fakes.clock->now_ms();

  void start(const TrackerSettings& s, TrackingRun run = TrackingRun{"u1", "o1", target()}) {
    auto guard = engine->lock();
    guard->online = true;
    guard->settings = s;
    guard->identity = Identity{run.user_id, run.organisation_id};  // a run is its signed-in user's
    guard.begin_run(std::move(run));
  }

  // Drives the scheduler as its driver thread would, with the fake clock jumping over each
  // wait, until the clock reaches `until`. Every wait stays within the 15 s cap.
  void run_until(std::int64_t until) {
    for (int turns = 0; turns < 100'000; ++turns) {
      auto wait = scheduler.pass();
      ASSERT_LE(wait.duration.count(), 15'000);
      const std::int64_t now = fakes.clock->now_ms();
      if (now >= until) return;
      if (wait.duration.count() == 0) continue;
      fakes.clock->set(std::min(until, now + wait.duration.count()));
    }
    FAIL() << "the scheduler did not reach the end of the run";
  }

  std::vector<std::int64_t> capture_moments() {
    std::vector<std::int64_t> out;
    for (const auto& c : fakes.sink->queued()) out.push_back(c.captured_at);
    return out;
  }
};

TEST_F(EngineTest, FirstCaptureComesOneIntervalAfterTheStartThenEachDrawnIntervalAfterTheTick) {
  fakes.random->script({3, 7, 5});
  start(settings(3, 7));
  EXPECT_EQ(engine->snapshot().next_capture_at, t0 + 3 * kMinute);

  run_until(t0 + 3 * kMinute - 1);
  EXPECT_TRUE(capture_moments().empty()) << "never a capture before the first interval ends";

  run_until(t0 + 10 * kMinute + 1);
  const auto captures = fakes.sink->queued();
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].captured_at, t0 + 3 * kMinute);
  EXPECT_EQ(captures[0].interval_minutes, 3u);
  EXPECT_EQ(captures[1].captured_at, t0 + 10 * kMinute);
  EXPECT_EQ(captures[1].interval_minutes, 7u);
  EXPECT_EQ(captures[0].user_id, "u1");
  EXPECT_EQ(captures[0].organisation_id, "o1");
  EXPECT_EQ(captures[0].project_id, "p1");
  EXPECT_EQ(captures[0].task_id, "t1");
  EXPECT_EQ(captures[0].id.size(), 36u);
  EXPECT_LT(captures[0].id, captures[1].id);
  EXPECT_TRUE(fakes.screen->last_all_monitors);

  const auto snap = engine->snapshot();
  EXPECT_EQ(snap.last_capture_at, t0 + 10 * kMinute);
  EXPECT_EQ(snap.next_capture_at, t0 + 15 * kMinute);
  EXPECT_EQ(snap.started_at, t0);
}

TEST_F(EngineTest, ActivityThresholdSkipsOrTakesTheInterval) {
  struct Case {
    std::uint64_t keyboard, mouse;
    std::uint32_t threshold;
    bool captured;
  };
  for (const Case c : {Case{4, 5, 10, false}, Case{4, 6, 10, true}, Case{0, 0, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << c.keyboard << "+" << c.mouse << " vs " << c.threshold);
    FakeEnginePorts f;
    auto e = std::make_shared<TrackingEngine>(f.ports());
    Scheduler s(e);
    logs.reset();
    ASSERT_TRUE(f.input->start());
    f.input->add(100, 100);  // before the start: not counted
    {
      auto guard = e->lock();
      guard->settings = settings(5, 5, c.threshold);
      guard.begin_run(TrackingRun{"u1", "o1", target()});
    }
    f.input->add(c.keyboard, c.mouse);
    f.clock->advance(5 * kMinute);
    s.pass();
    EXPECT_EQ(f.sink->queued().size(), c.captured ? 1u : 0u);
    auto skipped = logs.with_message("interval skipped: below the activity threshold");
    if (c.captured) {
      EXPECT_TRUE(skipped.empty());
      EXPECT_EQ(f.sink->queued()[0].keyboard_count, c.keyboard);
      EXPECT_EQ(f.sink->queued()[0].mouse_count, c.mouse);
    } else {
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].target, "quorvel_diag");
      EXPECT_EQ(skipped[0].field("keyboard"), "4");
      EXPECT_EQ(skipped[0].field("mouse"), "5");
      EXPECT_EQ(skipped[0].field("threshold"), "10");
      EXPECT_EQ(skipped[0].field("hooks_running"), "true");
      EXPECT_EQ(f.screen->call_count(), 0);
      // a fresh interval starts, counting from zero
      EXPECT_EQ(e->snapshot().next_capture_at, f.clock->now_ms() + 5 * kMinute);
      EXPECT_EQ(f.input->take_counts(), sensors::InputCounts{});
    }
  }
}

TEST_F(EngineTest, ClockSetBackBeyondTheToleranceRedrawsOnce) {
  fakes.random->script({10, 6});
  start(settings(1, 60));
  fakes.clock->advance(-2 * 60 * kMinute);  // set back by 2 hours
  const std::int64_t now = fakes.clock->now_ms();
  auto events_before = fakes.delivery->events().size();
  scheduler.pass();
  scheduler.pass();
  auto warnings =
      logs.with_message("the clock was set back: the next capture is re-drawn from now");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorvel_desktop_lib::engine");
  EXPECT_EQ(engine->snapshot().next_capture_at, now + 6 * kMinute);
  EXPECT_EQ(fakes.delivery->events().size(), events_before + 1) << "the new moment is published";
  run_until(now + 6 * kMinute);
  ASSERT_EQ(fakes.sink->queued().size(), 1u);
  EXPECT_EQ(fakes.sink->queued()[0].interval_minutes, 6u);
}

TEST_F(EngineTest, ClockSetBackWithinTheToleranceOnlyDelaysTheCapture) {
  fakes.random->script({10});
  start(settings(1, 60));
  run_until(t0 + 7 * kMinute);         // the capture is 3 minutes away
  fakes.clock->advance(-5 * kMinute);  // now 8 minutes ahead: within 10 + 1
  run_until(t0 + 10 * kMinute);
  EXPECT_TRUE(
      logs.with_message("the clock was set back: the next capture is re-drawn from now").empty());
  EXPECT_EQ(capture_moments(), std::vector<std::int64_t>{t0 + 10 * kMinute});
}

TEST_F(EngineTest, ClockSetForwardTakesExactlyOneCaptureCoveringTheWholeSpan) {
  fakes.random->script({7});
  start(settings(1, 60));
  fakes.input->add(30, 12);
  fakes.clock->advance(3 * 60 * kMinute);
  fakes.input->add(3, 1);
  run_until(fakes.clock->now_ms() + 15'000);
  const auto captures = fakes.sink->queued();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].interval_minutes, 7u);
  EXPECT_EQ(captures[0].keyboard_count, 33u);
  EXPECT_EQ(captures[0].mouse_count, 13u);
}

TEST_F(EngineTest, QueuedCaptureIsAnnouncedInOrder) {
  std::vector<std::pair<std::string, std::string>> hooked;
  engine->set_capture_hook([&](const CaptureSummary& s, const TrackingTarget& t) {
    hooked.emplace_back(s.id, t.project_id);
  });
  fakes.idle->seconds = 42;
  fakes.window->window =
      sensors::ActiveWindow{"  " + std::string(1500, 'x') + " ", std::string(250, 'a')};
  start(settings(2, 2));
  fakes.delivery->clear();
  fakes.clock->advance(2 * kMinute);
  scheduler.pass();

  EXPECT_EQ(fakes.delivery->names(),
            (std::vector<std::string>{"quorvel://capture", "quorvel://queue",
                                      "quorvel://tracker-state"}));
  const auto events = fakes.delivery->events();
  const auto captures = fakes.sink->queued();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(events[0].payload["id"], captures[0].id);
  EXPECT_EQ(events[1].payload["pending"], 1);
  EXPECT_EQ(events[2].payload["lastCaptureAt"], captures[0].captured_at);
  EXPECT_EQ(fakes.uploader->wakes.load(), 1);
  EXPECT_EQ(hooked, (std::vector<std::pair<std::string, std::string>>{{captures[0].id, "p1"}}));
  EXPECT_EQ(captures[0].idle_seconds, 42u);
  EXPECT_EQ(captures[0].window_title, std::string(1000, 'x'));
  EXPECT_EQ(captures[0].app_name, std::string(200, 'a'));
  auto queued = logs.with_message("capture queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].target, "quorvel_diag");
  EXPECT_EQ(queued[0].field("interval_minutes"), "2");
}

// Where input cannot be counted, the idle time decides: an interval is active when the
// last input came within it (idle seconds shorter than the interval).
TEST_F(EngineTest, IdleRouteDecidesActivityWhereInputCannotBeCounted) {
  struct Case {
    std::int64_t idle_seconds;  // negative: the session tells no idle time
    std::uint32_t threshold;
    bool captured;
  };
  for (const Case c : {Case{12, 5, true}, Case{299, 5, true}, Case{300, 5, false},
                       Case{4000, 5, false}, Case{-1, 5, false}, Case{4000, 0, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "idle " << c.idle_seconds << ", threshold " << c.threshold);
    FakeEnginePorts f;
    auto e = std::make_shared<TrackingEngine>(f.ports(), EngineOptions{.counts_enabled = false,
                                                                       .threshold_enforced = true,
                                                                       .activity_from_idle = true});
    Scheduler s(e);
    logs.reset();
    {
      auto guard = e->lock();
      guard->settings = settings(5, 5, c.threshold);
      guard.begin_run(TrackingRun{"u1", "o1", target()});
    }
    f.input->add(50, 50);  // counts mean nothing here: never recorded, never decisive
    f.idle->seconds = c.idle_seconds;
    f.clock->advance(5 * kMinute);
    s.pass();
    ASSERT_EQ(f.sink->queued().size(), c.captured ? 1u : 0u);
    EXPECT_EQ(logs.with_message("interval skipped: no input during the interval").size(),
              c.captured ? 0u : 1u);
    if (c.captured) {
      EXPECT_EQ(f.sink->queued()[0].keyboard_count, 0u);
      EXPECT_EQ(f.sink->queued()[0].mouse_count, 0u);
    }
  }
}

TEST_F(EngineTest, BlankWindowTextIsAbsentAndDisabledCountsRecordZero) {
  FakeEnginePorts f;
  auto e = std::make_shared<TrackingEngine>(
      f.ports(), EngineOptions{.counts_enabled = false, .threshold_enforced = true});
  Scheduler s(e);
  f.window->window = sensors::ActiveWindow{"   ", ""};
  {
    auto guard = e->lock();
    guard->settings = settings(1, 1, 3);
    guard.begin_run(TrackingRun{"u1", "o1", target()});
  }
  f.input->add(5, 9);
  f.clock->advance(kMinute);
  s.pass();
  const auto captures = f.sink->queued();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].keyboard_count, 0u);
  EXPECT_EQ(captures[0].mouse_count, 0u);
  EXPECT_EQ(captures[0].window_title, std::nullopt);
  EXPECT_EQ(captures[0].app_name, std::nullopt);
}

TEST_F(EngineTest, StopDuringATickStillQueuesTheCaptureForTheOldRun) {
  fakes.random->script({5});
  start(settings(1, 60));
  fakes.screen->during_capture = [&] { engine->stop_run(TrackerState::Stopped, "user"); };
  fakes.clock->advance(5 * kMinute);
  scheduler.pass();
  const auto captures = fakes.sink->queued();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].user_id, "u1");
  const auto snap = engine->snapshot();
  EXPECT_EQ(snap.state, TrackerState::Stopped);
  EXPECT_EQ(snap.next_capture_at, std::nullopt);
  EXPECT_EQ(snap.last_capture_at, captures[0].captured_at);
  EXPECT_FALSE(fakes.input->is_running());
}

TEST_F(EngineTest, ATickOfAStoppedRunLeavesTheNewRunsScheduleAlone) {
  fakes.random->script({5, 20});
  start(settings(1, 60));
  fakes.screen->during_capture = [&] {
    engine->stop_run(TrackerState::Stopped, "user");
    auto guard = engine->lock();
    guard.begin_run(TrackingRun{"u2", "o1", target("p2")});
  };
  fakes.clock->advance(5 * kMinute);
  const std::int64_t new_start = fakes.clock->now_ms();
  scheduler.pass();
  ASSERT_EQ(fakes.sink->queued().size(), 1u);
  EXPECT_EQ(fakes.sink->queued()[0].user_id, "u1");
  const auto snap = engine->snapshot();
  EXPECT_EQ(snap.state, TrackerState::Tracking);
  EXPECT_EQ(snap.started_at, new_start);
  EXPECT_EQ(snap.next_capture_at, new_start + 20 * kMinute);
  EXPECT_EQ(snap.last_capture_at, std::nullopt);
  EXPECT_EQ(snap.target->project_id, "p2");
}

TEST_F(EngineTest, PermissionLossBlocksTheRunWithoutFinishingTheInterval) {
  start(settings(5, 5));
  const int draws = fakes.random->draws();
  fakes.permissions->ready = false;
  fakes.clock->advance(5 * kMinute);
  scheduler.pass();
  const auto snap = engine->snapshot();
  EXPECT_EQ(snap.state, TrackerState::BlockedPermissions);
  EXPECT_EQ(snap.next_capture_at, std::nullopt);
  EXPECT_EQ(fakes.screen->call_count(), 0);
  EXPECT_FALSE(fakes.input->is_running());
  EXPECT_EQ(fakes.random->draws(), draws) << "no interval was finished";

  engine->permissions_changed(true);
  EXPECT_EQ(engine->snapshot().state, TrackerState::Stopped)
      << "tracking does not resume by itself";
}

TEST_F(EngineTest, ScreenshotFailuresAreLoggedMappedAndFinishTheInterval) {
  struct Case {
    capture::CaptureError error;
    bool permission_ready_on_recheck;
    ErrorCode code;
    std::string message;
    TrackerState after;
  };
  const Case cases[] = {
      {{capture::CaptureErrorKind::PermissionDenied, "Screen Recording is not granted"},
       true,
       ErrorCode::PermissionDenied,
       "Screen Recording is not granted",
       TrackerState::Tracking},
      {{capture::CaptureErrorKind::PermissionDenied, "Screen Recording is not granted"},
       false,
       ErrorCode::PermissionDenied,
       "Screen Recording is not granted",
       TrackerState::BlockedPermissions},
      {{capture::CaptureErrorKind::NoMonitors, "none"},
       true,
       ErrorCode::Internal,
       "no monitors",
       TrackerState::Tracking},
      {{capture::CaptureErrorKind::Encoding, "webp"},
       true,
       ErrorCode::Internal,
       "encode failed: webp",
       TrackerState::Tracking},
      {{capture::CaptureErrorKind::OperatingSystem, "xcb"},
       true,
       ErrorCode::Internal,
       "os error: xcb",
       TrackerState::Tracking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeEnginePorts f;
    auto e = std::make_shared<TrackingEngine>(f.ports());
    Scheduler s(e);
    logs.reset();
    {
      auto guard = e->lock();
      guard->online = true;
      guard->settings = settings(3, 3);
      guard.begin_run(TrackingRun{"u1", "o1", target()});
    }
    f.screen->next_error = c.error;
    f.screen->during_capture = [&] { f.permissions->ready = c.permission_ready_on_recheck; };
    f.clock->advance(3 * kMinute);
    const std::int64_t moment = f.clock->now_ms();
    s.pass();
    EXPECT_EQ(c.error.to_bridge(), BridgeError(c.code, c.message));
    EXPECT_TRUE(f.sink->queued().empty());
    auto failed = logs.with_message("screenshot failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("code"), code_name(c.code));
    auto tick = logs.with_message("capture tick failed");
    ASSERT_EQ(tick.size(), 1u);
    EXPECT_EQ(tick[0].target, "quorvel_desktop_lib::engine::scheduler");
    EXPECT_EQ(tick[0].field("code"), code_name(c.code));
    const auto snap = e->snapshot();
    EXPECT_EQ(snap.state, c.after);
    if (c.after == TrackerState::Tracking) {
      EXPECT_EQ(snap.next_capture_at, moment + 3 * kMinute);
    }
  }
}

TEST_F(EngineTest, InsertFailureQueuesNothingAnnouncesNothingAndDrawsTheNextInterval) {
  start(settings(4, 4));
  fakes.sink->insert_error = queue::QueueStoreError::db("disk I/O error");
  fakes.delivery->clear();
  fakes.clock->advance(4 * kMinute);
  scheduler.pass();
  EXPECT_EQ(fakes.delivery->names(), std::vector<std::string>{"quorvel://tracker-state"});
  EXPECT_EQ(engine->snapshot().next_capture_at, fakes.clock->now_ms() + 4 * kMinute);
  EXPECT_EQ(engine->snapshot().last_capture_at, std::nullopt);
  ASSERT_EQ(logs.with_message("a capture could not be queued").size(), 1u);
  EXPECT_EQ(logs.with_message("a capture could not be queued")[0].field("code"), "INTERNAL");
  EXPECT_EQ(fakes.uploader->wakes.load(), 0);
}

TEST_F(EngineTest, QueueStatusFailureAfterACaptureIsOnlyLogged) {
  start(settings(4, 4));
  fakes.sink->status_error = queue::QueueStoreError::db("busy");
  fakes.delivery->clear();
  fakes.clock->advance(4 * kMinute);
  scheduler.pass();
  EXPECT_EQ(fakes.delivery->names(),
            (std::vector<std::string>{"quorvel://capture", "quorvel://tracker-state"}));
  EXPECT_EQ(logs.with_message("queue status unavailable after a capture").size(), 1u);
  EXPECT_EQ(fakes.sink->queued().size(), 1u);
}

TEST_F(EngineTest, ATickThatFindsACaptureInProgressChangesNothingAndTheLoopBacksOff) {
  start(settings(4, 4));
  engine->lock()->capture_in_progress = true;
  fakes.clock->advance(4 * kMinute);
  const auto wait = scheduler.pass();
  EXPECT_EQ(wait, (Scheduler::Wait{std::chrono::milliseconds{1000}, false}));
  EXPECT_EQ(fakes.screen->call_count(), 0);
  EXPECT_TRUE(engine->capture_tick().has_value());
}

TEST_F(EngineTest, AThrowingTickIsContainedAndTheEngineGoesOn) {
  start(settings(4, 4));
  fakes.screen->during_capture = [] { throw std::runtime_error("boom"); };
  fakes.clock->advance(4 * kMinute);
  const auto wait = scheduler.pass();
  auto panicked = logs.with_message("capture tick panicked");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].level, diag::Level::Error);
  EXPECT_EQ(panicked[0].target, "quorvel_desktop_lib::engine::scheduler");
  EXPECT_FALSE(engine->lock()->capture_in_progress);
  EXPECT_TRUE(engine->wait_for_capture_end(std::chrono::milliseconds{0}));
  EXPECT_EQ(wait.duration, std::chrono::milliseconds{1000});

  fakes.screen->during_capture = nullptr;
  scheduler.pass();
  EXPECT_EQ(fakes.sink->queued().size(), 1u);
  EXPECT_EQ(engine->snapshot().state, TrackerState::Tracking);
}

TEST_F(EngineTest, SchedulerWaitsAtMostFifteenSecondsAndUntilTheMoment) {
  EXPECT_EQ(scheduler.pass(), (Scheduler::Wait{std::chrono::milliseconds{15'000}, true}))
      << "no run";
  start(settings(1, 1));
  EXPECT_EQ(scheduler.pass().duration, std::chrono::milliseconds{15'000});
  fakes.clock->advance(kMinute - 2'500);
  EXPECT_EQ(scheduler.pass(), (Scheduler::Wait{std::chrono::milliseconds{2'500}, true}));
}

TEST_F(EngineTest, OnlineFlagSwitchesTheRunningStateOnly) {
  start(settings(5, 5));
  const auto next = engine->snapshot().next_capture_at;
  fakes.delivery->clear();
  engine->set_online(false);
  EXPECT_EQ(engine->snapshot().state, TrackerState::Offline);
  EXPECT_EQ(engine->snapshot().next_capture_at, next);
  engine->set_online(false);
  EXPECT_EQ(fakes.delivery->names().size(), 1u) << "the same value changes nothing";
  EXPECT_EQ(fakes.uploader->wakes.load(), 0);
  engine->set_online(true);
  EXPECT_EQ(engine->snapshot().state, TrackerState::Tracking);
  EXPECT_EQ(fakes.uploader->wakes.load(), 1);

  engine->stop_run(TrackerState::Stopped, "user");
  engine->set_online(false);
  EXPECT_EQ(engine->snapshot().state, TrackerState::Stopped);
}

TEST_F(EngineTest, QuitWaitsForARunningTick) {
  start(settings(2, 2));
  std::mutex m;
  std::condition_variable cv;
  bool in_capture = false, release = false;
  fakes.screen->during_capture = [&] {
    std::unique_lock lock(m);
    in_capture = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  fakes.clock->advance(2 * kMinute);
  std::thread tick([&] { scheduler.pass(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return in_capture; });
  }
  EXPECT_FALSE(engine->wait_for_capture_end(std::chrono::milliseconds{1}));
  engine->stop_run(TrackerState::Stopped,
                   "user");  // the state lock is free while the tick captures
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(engine->wait_for_capture_end(std::chrono::seconds{30}));
  EXPECT_EQ(fakes.sink->queued().size(), 1u) << "the capture is in the queue once the tick ended";
  tick.join();
}

TEST(EngineWithQueue, AWholeRunLandsInTheQueueStore) {
  LogCapture logs;
  testing::TempDir dir;
  FakeEnginePorts f;
  auto store = queue::QueueStore::open(dir / "queue", f.clock);
  ASSERT_TRUE(store);
  auto ports = f.ports();
  ports.sink = *store;
  auto e = std::make_shared<TrackingEngine>(ports);
  Scheduler s(e);
  f.random->script({1, 60});
  f.window->window = sensors::ActiveWindow{"Editor", "code"};
  const std::int64_t t0 = f.clock->now_ms();
  {
    auto guard = e->lock();
    guard->settings = settings(1, 60, 2);
    guard.begin_run(TrackingRun{"u1", "o1", target()});
  }
  for (std::int64_t at : {t0 + kMinute, t0 + 61 * kMinute}) {
    f.input->add(1, 1);
    f.clock->set(at);
    s.pass();
  }
  auto status = (*store)->status("u1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending, 2u);
  EXPECT_EQ(status->oldest_pending_at, t0 + kMinute);
  const auto events = f.delivery->events();
  std::vector<nlohmann::ordered_json> captures;
  for (const auto& ev : events)
    if (ev.name == "quorvel://capture") captures.push_back(ev.payload);
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0]["intervalMinutes"], 1);
  EXPECT_EQ(captures[1]["intervalMinutes"], 60);
  EXPECT_EQ(captures[1]["windowTitle"], "Editor");
  EXPECT_EQ(captures[1]["status"], "pending");
  EXPECT_TRUE(e->ports().sink->checkpoint());
}

TEST(DrawInterval, ClampsToTheBounds) {
  testing::ScriptedRandom random;
  random.script({1, 60});
  EXPECT_EQ(draw_interval(random, settings(1, 60)), 1u);
  EXPECT_EQ(draw_interval(random, settings(1, 60)), 60u);
  EXPECT_EQ(draw_interval(random, settings(10, 5)), 10u) << "min above max yields min";
}

TEST(Random, LemireMappingRejectsTheBiasedWords) {
  // range 3: 2^32 mod 3 = 1, so a word whose product has low half 0 is drawn again
  std::vector<std::uint32_t> words{0, 0x80000000u};
  std::size_t used = 0;
  auto next = [&] { return words.at(used++); };
  EXPECT_EQ(map_to_range(3, next), 1u);
  EXPECT_EQ(used, 2u);
  used = 0;
  words = {0xFFFFFFFFu};
  EXPECT_EQ(uniform_in(0, 0xFFFFFFFFu, next), 0xFFFFFFFFu) << "the whole 32-bit range";
  EXPECT_EQ(uniform_in(7, 7, next), 7u);
  EXPECT_EQ(uniform_in(9, 3, next), 9u);
}

TEST(Random, FastSourceCoversTheRangeEvenly) {
  FastRandomSource random;
  std::array<int, 60> counts{};
  constexpr int kDraws = 120'000;
  for (int i = 0; i < kDraws; ++i) {
    auto v = random.uniform(1, 60);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 60u);
    ++counts[v - 1];
  }
  for (int c : counts) {  // expected 2000 each; 6 sigma is about 270
    EXPECT_GT(c, 1700);
    EXPECT_LT(c, 2300);
  }
}

}  // namespace
}  // namespace quorvel::engine
