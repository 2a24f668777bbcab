#include "queue/network.hpp"

#include <gtest/gtest.h>

#include "queue/upload_test_support.hpp"

namespace quorvel::queue {
namespace {

class MonitorTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    auto sink = std::make_shared<EventSink>();
    sink->set_delivery(events);
    monitor = std::make_unique<ConnectivityMonitor>(std::make_shared<ApiClient>(http, true), clock,
                                                    sink, [] { return 1.0; });
    monitor->set_listener([this](const NetworkStatus& s) {
      std::lock_guard lock(mutex);
      heard.push_back(s.online);
    });
  }
  std::vector<bool> listened() {
    std::lock_guard lock(mutex);
    return std::exchange(heard, {});
  }
  std::vector<nlohmann::ordered_json> network_events() { return events->take("quorvel://network"); }

  std::shared_ptr<quorvel::testing::FakeClock> clock =
      std::make_shared<quorvel::testing::FakeClock>();
  std::shared_ptr<test::Events> events = std::make_shared<test::Events>();
  std::unique_ptr<ConnectivityMonitor> monitor;
  std::mutex mutex;
  std::vector<bool> heard;
};

TEST_F(MonitorTest, WithoutAnOriginNothingIsChecked) {
  EXPECT_EQ(monitor->pass().count(), 60'000);
  EXPECT_FALSE(monitor->status().online);
  monitor->set_origin("not a url");
  EXPECT_EQ(monitor->pass().count(), 60'000);
  EXPECT_TRUE(network_events().empty());
}

TEST_F(MonitorTest, OnlineOnlyOnAnOkHealthAnswer) {
  // a path prefix on the origin is ignored: the health check goes to the root
  monitor->set_origin(server->api_base() + "/?q=1");
  fault(
      {{"route", "GET /api/v1/health"}, {"status", 200}});  // answers {} instead of {"status":"ok"}
  EXPECT_EQ(monitor->pass().count(), 5'000);
  EXPECT_EQ(monitor->status(), NetworkStatus{});
  EXPECT_TRUE(network_events().empty());

  EXPECT_EQ(monitor->pass().count(), 15'000);
  EXPECT_EQ(monitor->status(), (NetworkStatus{true, clock->now_ms()}));
  auto seen = network_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dump(), R"({"online":true,"lastOnlineAt":1700000000000})");
  EXPECT_EQ(listened(), std::vector<bool>{true});

  // still online: the time moves on, nobody is told
  clock->advance(15'000);
  EXPECT_EQ(monitor->pass().count(), 15'000);
  EXPECT_EQ(monitor->status().last_online_at, clock->now_ms());
  EXPECT_TRUE(network_events().empty());
}

TEST_F(MonitorTest, GoingOfflineIsToldOnceAndTheWaitsGrow) {
  monitor->set_origin(server->base_url());
  EXPECT_EQ(monitor->pass().count(), 15'000);
  network_events();
  listened();
  fault({{"route", "GET /api/v1/health"}, {"status", 503}, {"count", 6}});
  fault({{"route", "GET /api/v1/health"}, {"drop", true}, {"count", 10}});
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(monitor->pass().count());
  clear_faults();
  EXPECT_EQ(waits,
            (std::vector<std::int64_t>{5'000, 10'000, 20'000, 40'000, 80'000, 120'000, 120'000}));
  EXPECT_EQ(network_events().size(), 1u);
  EXPECT_EQ(listened(), std::vector<bool>{false});
  EXPECT_FALSE(monitor->status().online);
  EXPECT_EQ(monitor->status().last_online_at, clock->now_ms());  // the last good check is kept

  EXPECT_EQ(monitor->pass().count(), 15'000);  // back: the failure count starts again
  EXPECT_EQ(listened(), std::vector<bool>{true});
}

TEST(OfflineBackoff, JitterScalesBetweenHalfAndAll) {
  auto clock = std::make_shared<quorvel::testing::FakeClock>();
  auto client = util::HttpClient::create({.user_agent = "test"});
  ASSERT_TRUE(client);
  double factor = 0.5;
  ConnectivityMonitor monitor(std::make_shared<ApiClient>(*client, true), clock,
                              std::make_shared<EventSink>(), [&] { return factor; });
  monitor.set_origin("http://127.0.0.1:9");  // nothing listens there
  EXPECT_EQ(monitor.pass().count(), 2'500);
  factor = 0.75;
  EXPECT_EQ(monitor.pass().count(), 7'500);
}

// Driven by its thread: a new origin is checked at once, the same origin again is not.
TEST_F(MonitorTest, ANewOriginIsCheckedAtOnce) {
  monitor->start();
  monitor->set_origin(server->api_base());
  const auto wait_for = [&](bool online) {
    // generous: under a sanitizer on a loaded machine one check can take seconds
    for (int i = 0; i < 500 && monitor->status().online != online; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return monitor->status().online == online;
  };
  ASSERT_TRUE(wait_for(true));
  fault({{"route", "GET /api/v1/health"}, {"status", 503}});
  monitor->set_origin(server->api_base());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(monitor->status().online);  // no extra check: the fault is still armed
  monitor->set_origin(server->api_base() + "/");
  EXPECT_TRUE(wait_for(false));
  monitor->wake();  // a network change: checked again at once
  EXPECT_TRUE(wait_for(true));
}

}  // namespace
}  // namespace quorvel::queue
