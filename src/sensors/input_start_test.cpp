#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sensors/input.hpp"
#include "testing/fake_input.hpp"

namespace quorvel::sensors {
namespace {

using namespace std::chrono_literals;
using testing::FakeInputBackend;

// Polls a condition the code under test makes true on another thread (never a fixed sleep).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(InputCounterStart, AHungBackendFailsWithinTheBoundAndItsLateHooksAreRemoved) {
  auto backend = std::make_unique<FakeInputBackend>();
  auto state = backend->state();
  state->hold();
  {
    HookedInputCounter counter(std::move(backend), 50ms);
    auto started = counter.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), InputError::Kind::Failed);
    EXPECT_EQ(started.error().message(), "the input hooks did not start within 50 ms");
    EXPECT_FALSE(counter.is_running());
    counter.stop();  // nothing to wait for
  }
  // the counter is gone; the hooks that come up afterwards are taken down again
  state->release();
  ASSERT_TRUE(eventually([&] { return state->stops.load() == 1; }));
  EXPECT_EQ(state->starts.load(), 1);
  EXPECT_FALSE(state->alive.load());
}

TEST(InputCounterStart, AStopDuringAStartReturnsAtOnceAndTheStartGivesWay) {
  auto backend = std::make_unique<FakeInputBackend>();
  auto state = backend->state();
  HookedInputCounter counter(std::move(backend), 60s);
  state->hold();
  auto start = std::async(std::launch::async, [&] { return counter.start(); });
  ASSERT_TRUE(eventually([&] { return state->waiting.load() == 1; }));
  counter.stop();  // returns while the start still waits at the gate
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  state->release();
  auto started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "stopped while starting");
  EXPECT_EQ(state->stops.load(), 1);
  EXPECT_FALSE(counter.is_running());
  ASSERT_TRUE(counter.start()) << "a later start is not held up by the one that gave way";
  EXPECT_TRUE(counter.is_running());
}

}  // namespace
}  // namespace quorvel::sensors
