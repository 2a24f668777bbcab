// The headless bridge's output with the core: events are emitted with core locks held, so a
// reader that stops reading must hold up the output's thread only.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/tracking.hpp"
#include "line_output.hpp"
#include "testing/fake_ports.hpp"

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

// Events are queued and written by the output's own thread: a reader that stopped reading
// holds up no command.
TEST_F(CoreConcurrency, ASlowEventReaderDelaysNoCommand) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // fill the pipe, as a reader that is not reading leaves it
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  std::size_t filler = 0;
  for (ssize_t n; (n = ::write(fds[1], chunk.data(), chunk.size())) > 0;) filler += n;
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

  std::string text;
  std::thread reader;
  {
    LineOutput out(fds[1]);
    core->events->set_delivery(out.delivery());
    out.answer(OrderedJson{{"id", 1}});
    EXPECT_TRUE(finishes([&] {
      EXPECT_TRUE(auth_set(*core, auth()));
      EXPECT_TRUE(tracker_start(*core, request()));
      tracker_stop(*core, StopReason::User);
      return tracker_snapshot(*core);
    }));
    reader = std::thread([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    });
    out.flush();
    core->events->set_delivery(nullptr);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_GT(text.size(), filler);
  const std::string lines = text.substr(filler);
  EXPECT_EQ(
      lines,
      "{\"id\":1}\n"
      R"({"event":"quorvel://queue","payload":{"pending":0,"uploading":0,"failed":0,"oldestPendingAt":null}})"
      "\n"
      R"({"event":"quorvel://tracker-state","payload":{"state":"offline",)"
      R"("target":{"projectId":"p1","projectName":"Project","taskId":"t1","customTaskName":null,"taskLabel":"Task"},)"
      R"("startedAt":1700000000000,"nextCaptureAt":1700000300000,"lastCaptureAt":null}})"
      "\n"
      R"({"event":"quorvel://tracker-state","payload":{"state":"stopped",)"
      R"("target":{"projectId":"p1","projectName":"Project","taskId":"t1","customTaskName":null,"taskLabel":"Task"},)"
      R"("startedAt":null,"nextCaptureAt":null,"lastCaptureAt":null}})"
      "\n");
}

}  // namespace
}  // namespace quorvel
