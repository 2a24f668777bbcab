#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "bridge/events.hpp"
#include "state/preferences.hpp"
#include "testing/fake_shell_hooks.hpp"
#include "testing/recording_delivery.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel::state {
namespace {

// Updates made at the same moment: the hooks and the announcements come in the order of the
// saves, so the last preferences saved are the last applied and announced.
TEST(PreferencesOrder, HooksAndAnnouncementsFollowTheOrderOfTheSaves) {
  testing::TempDir dir;
  auto hooks = std::make_shared<testing::FakeShellHooks>();
  auto delivered = std::make_shared<testing::RecordingDelivery>();
  auto events = std::make_shared<EventSink>();
  events->set_delivery(delivered);
  PreferencesStore store(dir / "preferences.json", hooks, events);
  hooks->during_hook = [] { std::this_thread::yield(); };

  constexpr int kThreads = 4, kRounds = 25;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        PreferencesPatch patch;
        patch.minimize_to_tray = (t + i) % 2 == 0;
        ASSERT_TRUE(store.update(patch));
      }
    });
  for (auto& th : threads) th.join();

  // A hook runs only for a change from the save before: in save order the calls alternate.
  const auto calls = hooks->recorded();
  ASSERT_FALSE(calls.empty());
  for (std::size_t i = 1; i < calls.size(); ++i) ASSERT_NE(calls[i], calls[i - 1]) << "call " << i;
  const bool last = store.get().minimize_to_tray;
  EXPECT_EQ(calls.back(), std::string("minimize_to_tray_changed ") + (last ? "true" : "false"));

  const auto seen = delivered->seen();
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kRounds});
  EXPECT_EQ(seen.back(), "quorvel://preferences " + to_json(store.get()).dump());
}

}  // namespace
}  // namespace quorvel::state
