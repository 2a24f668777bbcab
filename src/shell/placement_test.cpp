/*
 * Checks the placement plan for a fixed window, inner 460 by 650 with a 28 px title bar, at
 * several scales and work areas, and checks that unusable scales give no plan. It also checks how
 * the capture notification body joins and cuts its parts.
 */
#include "shell/placement.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "shell/notify_body.hpp"
#include "util/text.hpp"

namespace quorvel::shell {
namespace {

TEST(Placement, WindowFitsOrShrinksToTheWorkArea) {
  struct Case {
    double scale;
    double work_area;  // logical
    bool shrinks;
    double new_height;
    long log_work_area;
    long scale_percent;
  };
  // inner 460 x 650, a 28 px title bar: outer 678
  const Case cases[] = {
      {1, 700, false, 0, 700, 100},   // limit 684: fits
      {1, 600, true, 556, 600, 100},  // limit 584: 584 - 28
      {2, 600, true, 556, 600, 200},  // the same in physical pixels at 200 %
      {1, 300, true, 452, 300, 100},  // never below 480 outer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work_area);
    // Each physical input is the logical figure times the scale, so a case expects the same
    // logical results whatever its scale.
    auto plan = plan_placement({.scale = c.scale,
                                .work_area_height = c.work_area * c.scale,
                                .outer_height = 678 * c.scale,
                                .inner_width = 460 * c.scale,
                                .inner_height = 650 * c.scale});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->work_area_height, c.log_work_area);
    // The window's logical height is 678 in every case; only the work area decides whether it
    // shrinks.
    EXPECT_EQ(plan->window_height, 678);
    EXPECT_EQ(plan->scale_percent, c.scale_percent);
    EXPECT_EQ(plan->new_inner_height.has_value(), c.shrinks);
    if (c.shrinks) {
      EXPECT_DOUBLE_EQ(*plan->new_inner_height, c.new_height);
      EXPECT_DOUBLE_EQ(*plan->new_inner_width, 460);
    }
  }
}

// Zero, negative, NaN and infinite scales all return before anything is divided by them.
TEST(Placement, NoPlanWithoutAUsableScale) {
  for (double scale : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(plan_placement({.scale = scale,
                                 .work_area_height = 600,
                                 .outer_height = 678,
                                 .inner_width = 460,
                                 .inner_height = 650}));
}

TEST(NotificationBody, ProjectTaskAndTheCut) {
  EXPECT_EQ(capture_notification_body("Website", "Design"), "Website \u00b7 Design");
  EXPECT_EQ(capture_notification_body("Website", "   "), "Website");
  EXPECT_EQ(capture_notification_body("Website", ""), "Website");
  // both parts untrimmed when the label is not blank
  EXPECT_EQ(capture_notification_body(" Web ", " Design "), " Web  \u00b7  Design ");
  // 150 two-byte characters exceed the 120-character limit, so the body is cut. Counting
  // characters and checking UTF-8 shows that the cut does not split a character.
  std::string project;
  for (int i = 0; i < 150; ++i) project += "\u00e9";
  auto body = capture_notification_body(project, "Design");
  EXPECT_EQ(util::char_count(body), 120u);
  EXPECT_TRUE(util::is_valid_utf8(body));
}

}  // namespace
}  // namespace quorvel::shell
