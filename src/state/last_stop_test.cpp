#include "state/last_stop.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace quorvel::state {
namespace {

RunRecord started(std::string user, std::int64_t at) {
  return RunRecord{.user_id = std::move(user), .organisation_id = "org-1", .started_at = at};
}
RunRecord stopped(std::string user, std::int64_t from, std::int64_t to, std::string reason) {
  auto run = started(std::move(user), from);
  run.stopped_at = to;
  run.reason = std::move(reason);
  return run;
}

// What the previous start of the program left is told once, to the account that ran it, and
// a run that start never saw end ended at its last capture.
TEST(LastStopStore, ThePreviousStartsLastStopIsToldOnceToItsOwnAccount) {
  struct Case {
    const char* name;
    std::vector<RunRecord> previous_start;     // what the previous start recorded
    std::optional<std::int64_t> last_capture;  // of a run never seen to end
    std::vector<const char*> askers;           // users asking in turn, in org-1
    std::vector<std::optional<LastStop>> answers;
    std::optional<LastStop> after_a_restart;  // asked by user-1 at the start after this one
  };
  const LastStop quit{"quit", 5'000, 1'000};
  const Case cases[] = {
      {"a quit, asked twice",
       {started("user-1", 1'000), stopped("user-1", 1'000, 5'000, "quit")},
       std::nullopt,
       {"user-1", "user-1"},
       {quit, std::nullopt},
       std::nullopt},
      {"another account asks first",
       {started("user-1", 1'000), stopped("user-1", 1'000, 5'000, "quit")},
       std::nullopt,
       {"user-2", "user-1"},
       {std::nullopt, quit},
       std::nullopt},
      {"never asked: still told after the next restart",
       {stopped("user-1", 1'000, 5'000, "quit")},
       std::nullopt,
       {},
       {},
       quit},
      {"killed while tracking: ended at its last capture",
       {started("user-1", 1'000)},
       9'000,
       {"user-1"},
       {LastStop{"ended", 9'000, 1'000}},
       std::nullopt},
      {"killed before its first capture: ended, as far as known, when it started",
       {started("user-1", 1'000)},
       std::nullopt,
       {"user-1"},
       {LastStop{"ended", 1'000, 1'000}},
       std::nullopt},
      {"nothing recorded", {}, std::nullopt, {"user-1"}, {std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir / "data" / "last-run.json";
    {
      LastStopStore before(file);
      before.load_previous({});
      for (const auto& run : c.previous_start) before.record(run);
    }
    LastStopStore store(file);
    store.load_previous([&](const RunRecord&) { return c.last_capture; });
    for (std::size_t i = 0; i < c.askers.size(); ++i)
      EXPECT_EQ(store.take(c.askers[i], "org-1"), c.answers[i]) << "ask " << i;
    LastStopStore restarted(file);
    restarted.load_previous([&](const RunRecord&) { return c.last_capture; });
    EXPECT_EQ(restarted.take("user-1", "org-1"), c.after_a_restart);
  }
}

// A run of this start replaces the record on disk, so the start after it tells that run, while
// this start still tells the one before; an unreadable file is nothing to tell.
TEST(LastStopStore, ARunOfThisStartIsWhatTheNextStartTells) {
  testing::TempDir dir;
  const auto file = dir / "last-run.json";
  {
    LastStopStore first(file);
    first.load_previous({});
    first.record(stopped("user-1", 1'000, 5'000, "sign-out"));
  }
  LastStopStore second(file);
  second.load_previous({});
  second.record(started("user-1", 7'000));
  second.record(stopped("user-1", 7'000, 8'000, "permissions"));
  EXPECT_EQ(second.take("user-1", "org-1"), (LastStop{"sign-out", 5'000, 1'000}));
  LastStopStore third(file);
  third.load_previous({});
  EXPECT_EQ(third.take("user-1", "org-1"), (LastStop{"permissions", 8'000, 7'000}));

  std::ofstream(file, std::ios::trunc) << "{\"userId\":";
  LastStopStore damaged(file);
  damaged.load_previous({});
  EXPECT_EQ(damaged.take("user-1", "org-1"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::state
