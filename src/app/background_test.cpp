#include "app/background.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ReminderDue, OneIntervalAfterTheStartOrTheLastReminderAndNeverOneThePageHadDue) {
  constexpr std::int64_t kMin = 60'000;
  struct Case {
    const char* what;
    std::int64_t started_at;
    std::optional<std::int64_t> last_shown;
    std::int64_t every;
    std::int64_t not_before;
    std::int64_t due;
  };
  const Case cases[] = {
      {"page let go soon after the start", 0, std::nullopt, 60 * kMin, 2 * kMin, 60 * kMin},
      {"page let go after an hour and a half: the next whole interval", 0, std::nullopt, 60 * kMin,
       90 * kMin, 120 * kMin},
      {"page let go right at a due moment: that one was the page's", 0, std::nullopt, 15 * kMin,
       30 * kMin, 45 * kMin},
      {"counted from the last reminder shown", 0, 50 * kMin, 15 * kMin, 50 * kMin, 65 * kMin},
      {"a run started after the page went", 10 * kMin, std::nullopt, 15 * kMin, 5 * kMin,
       25 * kMin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reminder_due(c.started_at, c.last_shown, c.every, c.not_before), c.due) << c.what;
}

}  // namespace
}  // namespace quorvel
