/*
 * Each fake keeps its script and its records in public fields guarded by its own mutex, or in
 * atomics. FakeEnginePorts creates one of each and passes them in a fixed order into
 * engine::EnginePorts. Tests set the scripted fields, run the engine, then read counts, last
 * arguments, recorded operations or delivered events. The test hooks on_start and during_capture
 * are copied under the lock and run outside it, so a hook can call back into its fake.
 */
#pragma once
// Fakes of the tracking engine's ports (the same interfaces the real providers implement),
// scripted by the tests. Each is safe to call from
// several threads; tests read what they recorded.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/events.hpp"
#include "engine/engine.hpp"
#include "engine/ports.hpp"
#include "testing/fake_clock.hpp"

namespace quorvel::testing {

// Answers the scripted values in turn (clamped to the asked range), then the lower bound.
class ScriptedRandom final : public engine::RandomSource {
 public:
  // Replaces the whole remaining script.
  void script(std::vector<std::uint32_t> values) {
    std::lock_guard lock(mutex_);
    values_.assign(values.begin(), values.end());
  }
  std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override {
    std::lock_guard lock(mutex_);
    ++draws_;
    // Every call counts as a draw. An empty range returns low without using a scripted value, and
    // so does a used-up script.
    if (low >= high) return low;
    if (values_.empty()) return low;
    std::uint32_t v = values_.front();
    values_.pop_front();
    // A scripted 500 asked for [10, 100] gives 100 and is used up.
    return std::clamp(v, low, high);
  }
  int draws() {
    std::lock_guard lock(mutex_);
    return draws_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::uint32_t> values_;
  int draws_ = 0;
};

class FakeInputCounter final : public sensors::InputCounter {
 public:
  std::expected<void, sensors::InputError> start() override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      ++starts;
      during = on_start;
    }
    // A stop arriving during the hook is overwritten: without start_error, running ends true
    // anyway.
    if (during) during();  // not under the fake's lock: a stop may come meanwhile
    std::lock_guard lock(mutex_);
    // A set start_error fails every start until cleared; the start is still counted and running is
    // left unchanged.
    if (start_error) return std::unexpected(*start_error);
    running = true;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops;
    running = false;
  }
  bool is_running() const override {
    std::lock_guard lock(mutex_);
    return running;
  }
  sensors::InputCounts take_counts() override {
    std::lock_guard lock(mutex_);
    // Returns the counts added since the last take and resets them to zero.
    return std::exchange(counts, sensors::InputCounts{});
  }
  // Events seen by the hooks since the last take.
  void add(std::uint64_t keyboard, std::uint64_t mouse) {
    std::lock_guard lock(mutex_);
    counts.keyboard += keyboard;
    counts.mouse += mouse;
  }

  mutable std::mutex mutex_;
  sensors::InputCounts counts;
  std::optional<sensors::InputError> start_error;
  std::function<void()> on_start;  // runs inside start (may throw)
  bool running = false;
  int starts = 0;
  int stops = 0;
};

class FakeIdleProbe final : public sensors::IdleProbe {
 public:
  std::optional<std::uint32_t> idle_seconds() override {
    // Any negative value means unknown and gives no answer.
    return seconds.load() < 0 ? std::nullopt : std::optional<std::uint32_t>(seconds.load());
  }
  std::atomic<std::int64_t> seconds{-1};  // negative: unknown
};

// Answers the window set by the test as a real probe would: its texts cleaned, nothing when
// both are empty.
class FakeWindowProbe final : public sensors::WindowProbe {
 public:
  std::optional<sensors::ActiveWindow> active_window() override {
    std::lock_guard lock(mutex);
    if (!window) return std::nullopt;
    // The stored window goes through make_active_window, so the test's raw texts are cleaned as a
    // real probe's would be.
    return sensors::make_active_window(window->title, window->app_name);
  }
  std::mutex mutex;
  std::optional<sensors::ActiveWindow> window;
};

class FakeScreenCapturer final : public capture::ScreenCapturer {
 public:
  std::expected<capture::CapturedImages, capture::CaptureError> capture(bool all_monitors,
                                                                        bool blur) override {
    std::function<void()> during;
    std::optional<capture::CaptureError> error;
    {
      std::lock_guard lock(mutex);
      ++calls;
      last_all_monitors = all_monitors;
      last_blur = blur;
      during = during_capture;
      error = next_error;
    }
    if (during) during();  // the engine lock is not held here
    // next_error is not cleared, so it fails every later capture until the test resets it.
    if (error) return std::unexpected(*error);
    capture::CapturedImages images;
    // Fixed image bytes; monitor_count is 2 for all monitors and 1 otherwise.
    images.original = {'o', 'r', 'i', 'g'};
    images.thumb = {'t', 'h'};
    images.tooltip = {'t', 'o'};
    images.monitor_count = all_monitors ? 2 : 1;
    return images;
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::optional<capture::CaptureError> next_error;
  std::function<void()> during_capture;
  int calls = 0;
  bool last_all_monitors = false;
  bool last_blur = false;
};

// A queue in memory: keeps the inserted captures and answers the status of a user.
class FakeCaptureSink final : public queue::CaptureSink {
 public:
  bool available() const override { return is_available.load(); }
  queue::StoreResult<CaptureSummary> insert(queue::NewCapture capture) override {
    std::lock_guard lock(mutex);
    operations.push_back("insert");
    // A failing insert is still recorded in operations but stores nothing.
    if (insert_error) return std::unexpected(*insert_error);
    CaptureSummary s;
    // Copies the capture's details part into the summary, then sets the pending status and a fixed
    // thumbnail.
    static_cast<CaptureDetails&>(s) = capture;
    s.status = "pending";
    s.thumbnail_data_url = "data:image/webp;base64,dGg=";
    captures.push_back(std::move(capture));
    return s;
  }
  queue::StoreResult<QueueStatus> status(const std::string& user_id) override {
    std::lock_guard lock(mutex);
    operations.push_back("status");
    if (status_error) return std::unexpected(*status_error);
    QueueStatus st;
    // Counts every stored capture of the user as pending and keeps the earliest time. For example,
    // captures at 30 and 10 give pending 2 and oldest 10.
    for (const auto& c : captures)
      if (c.user_id == user_id) {
        ++st.pending;
        if (!st.oldest_pending_at || c.captured_at < *st.oldest_pending_at)
          st.oldest_pending_at = c.captured_at;
      }
    return st;
  }
  // Only records the operation; it never fails.
  queue::StoreResult<void> checkpoint() override {
    std::lock_guard lock(mutex);
    operations.push_back("checkpoint");
    return {};
  }
  std::vector<queue::NewCapture> queued() {
    std::lock_guard lock(mutex);
    return captures;
  }

  std::mutex mutex;
  std::atomic<bool> is_available{true};
  std::optional<queue::QueueStoreError> insert_error;
  std::optional<queue::QueueStoreError> status_error;
  std::vector<queue::NewCapture> captures;
  std::vector<std::string> operations;
};

class FakeUploadTrigger final : public queue::UploadTrigger {
 public:
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

class FakePermissionsProbe final : public state::PermissionsProbe {
 public:
  // Fills only platform and ready; reports counts the calls.
  PermissionsReport report() override {
    ++reports;
    PermissionsReport r;
    r.platform = "LINUX";
    r.ready = ready.load();
    return r;
  }
  std::atomic<bool> ready{true};
  std::atomic<int> reports{0};
};

// Keeps every delivered event (name and JSON payload) in order.
class EventRecorder final : public EventDelivery {
 public:
  struct Delivered {
    std::string name;
    nlohmann::ordered_json payload;
  };
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    // The payload is parsed on delivery, so it must be valid JSON or parse throws; ordered_json
    // keeps the key order.
    events_.push_back({std::string(name), nlohmann::ordered_json::parse(payload)});
    return std::nullopt;
  }
  std::vector<Delivered> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Delivered> events_;
};

// Every fake port, wired into EnginePorts.
struct FakeEnginePorts {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::shared_ptr<FakeInputCounter> input = std::make_shared<FakeInputCounter>();
  std::shared_ptr<FakeIdleProbe> idle = std::make_shared<FakeIdleProbe>();
  std::shared_ptr<FakeWindowProbe> window = std::make_shared<FakeWindowProbe>();
  std::shared_ptr<FakeScreenCapturer> screen = std::make_shared<FakeScreenCapturer>();
  std::shared_ptr<FakeCaptureSink> sink = std::make_shared<FakeCaptureSink>();
  std::shared_ptr<FakeUploadTrigger> uploader = std::make_shared<FakeUploadTrigger>();
  std::shared_ptr<FakePermissionsProbe> permissions = std::make_shared<FakePermissionsProbe>();
  std::shared_ptr<EventRecorder> delivery = std::make_shared<EventRecorder>();
  // Runs during member initialization and reads delivery, which is declared earlier and so is
  // already set.
  std::shared_ptr<EventSink> events = [this] {
    auto sink = std::make_shared<EventSink>();
    sink->set_delivery(delivery);
    return sink;
  }();

  // The pointers are shared, so the test's handles see what the engine does; the argument order
  // follows EnginePorts' fields.
  engine::EnginePorts ports() const {
    return engine::EnginePorts{clock,  random, input,    idle,        window,
                               screen, sink,   uploader, permissions, events};
  }
};

}  // namespace quorvel::testing
