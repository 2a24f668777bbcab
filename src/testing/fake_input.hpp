#pragma once
// A fake input backend: tests start an InputCounter on it and feed counts by hand, or make
// its start fail, or let its "thread" die.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "sensors/input.hpp"

namespace quorvel::testing {

class FakeInputBackend final : public sensors::InputBackend {
 public:
  struct State {
    std::shared_ptr<sensors::InputCounters> counters;  // set by the last start
    std::atomic<bool> alive{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::optional<sensors::InputError> fail_with;  // the next starts fail with this

    // While held, starts wait (a display that accepts and never answers).
    void hold() {
      std::lock_guard lock(gate_mutex);
      held = true;
    }
    void release() {
      {
        std::lock_guard lock(gate_mutex);
        held = false;
      }
      gate.notify_all();
    }
    std::atomic<int> waiting{0};  // starts waiting at the gate now
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false;
  };

  FakeInputBackend() : state_(std::make_shared<State>()) {}
  // Kept by the test to drive the backend after the counter took ownership.
  std::shared_ptr<State> state() const { return state_; }

  std::expected<std::unique_ptr<sensors::HookHandle>, sensors::InputError> start_hooks(
      std::shared_ptr<sensors::InputCounters> counters) override {
    {
      std::unique_lock lock(state_->gate_mutex);
      ++state_->waiting;
      state_->gate.wait(lock, [&] { return !state_->held; });
      --state_->waiting;
    }
    if (state_->fail_with) return std::unexpected(*state_->fail_with);
    state_->counters = std::move(counters);
    state_->alive = true;
    ++state_->starts;
    return std::make_unique<Handle>(state_);
  }

  // Counts as the hooks would.
  static void key(State& s, int n = 1) { s.counters->keyboard += n; }
  static void click(State& s, int n = 1) { s.counters->mouse += n; }

 private:
  struct Handle final : sensors::HookHandle {
    explicit Handle(std::shared_ptr<State> s) : state(std::move(s)) {}
    bool is_running() const override { return state->alive; }
    void stop() override {
      state->alive = false;
      ++state->stops;
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::testing
