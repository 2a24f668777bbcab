// Tracking control against slow or stuck parts: a hung input start, sign-in and sign-out at
// the same moment. (A slow reader of the events: tools/bridge/line_output_test.cpp.)
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <thread>

#include "app/tracking.hpp"
#include "testing/fake_ports.hpp"
#include "testing/log_capture.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnginePorts;

StartTrackingRequest request() {
  return StartTrackingRequest{
      TrackingTarget{"p1", "Project", std::string("t1"), std::nullopt, "Task"},
      TrackerSettings{5, 5, 0, false, false, "2.0.0", "cfg-7"},
      TrackingConsent{"3", "2024-05-01T10:00:00.000Z"}};
}

CoreAuth auth() {
  return CoreAuth{
      Secret("tok-3f9a7c1e5b"), 1'900'000'000'000, "https://api.example.com", "u1", "o1", "d1"};
}

// Whether `f` finishes within a generous limit; a call that waits on a stuck part never does.
template <class F>
bool finishes(F&& f) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  return done.wait_for(20s) == std::future_status::ready;
}

class CoreConcurrency : public ::testing::Test {
 protected:
  FakeEnginePorts fakes;
  std::shared_ptr<Core> core = [this] {
    auto c = std::make_shared<Core>();
    c->version = "2.0.4";
    c->channel = "stable";
    c->clock = fakes.clock;
    c->events = fakes.events;
    c->engine = std::make_shared<engine::TrackingEngine>(fakes.ports());
    c->uploader = std::make_shared<queue::InertUploader>();
    c->connectivity = std::make_shared<queue::InertConnectivity>();
    return c;
  }();
};

TEST_F(CoreConcurrency, AHungInputStartHoldsUpNeitherSnapshotNorStop) {
  ASSERT_TRUE(auth_set(*core, auth()));
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  fakes.input->on_start = [opened] { opened.wait(); };
  auto start = std::async(std::launch::async, [&] { return tracker_start(*core, request()); });
  auto starts = [&] {
    std::lock_guard lock(fakes.input->mutex_);
    return fakes.input->starts;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (starts() == 0) ASSERT_LT(std::chrono::steady_clock::now(), deadline);

  EXPECT_TRUE(finishes([&] { return tracker_snapshot(*core); }));
  EXPECT_TRUE(finishes([&] { return tracker_stop(*core, StopReason::Quit); }));
  EXPECT_TRUE(finishes([&] { return prepare_quit(*core, 10ms); }));

  gate.set_value();
  auto started = start.get();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->state, TrackerState::Stopped) << "the stop that came meanwhile wins";
  EXPECT_FALSE(fakes.input->is_running());
  EXPECT_FALSE(core->engine->lock()->run);

  fakes.input->on_start = nullptr;
  auto again = tracker_start(*core, request());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, TrackerState::Offline);
}

TEST_F(CoreConcurrency, AnInputStartPastItsBoundIsRefusedWithTheReasonLogged) {
  ASSERT_TRUE(auth_set(*core, auth()));
  testing::LogCapture logs;
  fakes.input->start_error = sensors::InputError{sensors::InputError::Kind::Failed,
                                                 "the input hooks did not start within 5000 ms"};
  auto started = tracker_start(*core, request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), BridgeError(ErrorCode::Internal, "the input hooks could not start"));
  auto logged = logs.with_message("the input hooks could not start");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("reason"), "the input hooks did not start within 5000 ms");
  EXPECT_EQ(tracker_snapshot(*core).state, TrackerState::Stopped);
}

// Sign-in and sign-out at the same moment end as one order or the other, never a mix: the
// queue commands and tracker_start always agree on whether someone is signed in.
TEST_F(CoreConcurrency, SignInAndSignOutTogetherEndInTheStateOfOneOrder) {
  constexpr int kRounds = 2000;
  std::barrier sync(2);
  int mixed = 0, signed_in = 0;
  std::thread clearer([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      auth_clear(*core);
      sync.arrive_and_wait();
      sync.arrive_and_wait();  // the check
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    ASSERT_TRUE(auth_set(*core, auth()));
    sync.arrive_and_wait();
    const bool credentials = core->credentials.user_id().has_value();
    const bool identity = core->engine->lock()->identity.has_value();
    if (credentials != identity) ++mixed;
    if (credentials) ++signed_in;
    sync.arrive_and_wait();
  }
  clearer.join();
  EXPECT_EQ(mixed, 0) << "of " << kRounds << " rounds (" << signed_in << " ended signed in)";
}

}  // namespace
}  // namespace quorvel
