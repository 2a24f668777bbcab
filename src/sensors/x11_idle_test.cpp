#include "sensors/x11_idle.hpp"

#include <gtest/gtest.h>

#include "sensors/x11_test_util.hpp"

namespace quorvel::sensors {
namespace {

TEST(X11IdleProbe, InjectedInputResetsTheIdleTime) {
  auto server = test::start_xvfb("640x480x24");
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  test::Client client(server->display());
  ASSERT_TRUE(client);
  X11IdleProbe probe(server->display());

  // let the server's idle counter get past a small mark, then touch the keyboard and mouse
  constexpr std::uint32_t kMarkMs = 40;
  ASSERT_TRUE(test::eventually([&] { return probe.idle_ms().value_or(0) >= kMarkMs; }));
  struct Input {
    const char* what;
    std::function<void()> inject;
  };
  const Input inputs[] = {{"key", [&] { client.tap(38); }},
                          {"motion", [&] { client.move_to(100, 120); }}};
  for (const auto& input : inputs) {
    ASSERT_TRUE(test::eventually([&] { return probe.idle_ms().value_or(0) >= kMarkMs; }));
    input.inject();
    client.sync();
    EXPECT_LT(probe.idle_ms().value_or(kMarkMs), kMarkMs) << input.what;
    EXPECT_EQ(probe.idle_seconds(), 0u) << input.what;
  }
}

TEST(X11IdleProbe, NoServerOrALostServerMeansNoAnswer) {
  X11IdleProbe nowhere(":4095");
  EXPECT_EQ(nowhere.idle_seconds(), std::nullopt);

  auto server = test::start_xvfb("640x480x24");
  ASSERT_TRUE(server);
  X11IdleProbe probe(server->display());
  EXPECT_TRUE(probe.idle_seconds());
  server.reset();
  EXPECT_EQ(probe.idle_seconds(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::sensors
