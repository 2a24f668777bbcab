/*
 * Tests tray_view and tint_icon against tables of expected results. snapshot builds a tracker
 * snapshot with a chosen state and an optional project and task. One set of cases checks the
 * tooltip, the third menu entry and the icon variant for each state; others check the whole fixed
 * menu, the 127-character cut on two-byte text, the time-of-day suffix, and that capture times do
 * not change the view. The tint tests check the grey formula, the dot and ring geometry on 128
 * pixels, a one-pixel image and buffers that are too short.
 */
#include "shell/tray_model.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace quorvel::shell {
namespace {

// The ids are fixed and only the names vary; next_capture_at is set so that a test can shift it.
TrackerSnapshot snapshot(TrackerState state,
                         std::optional<std::pair<std::string, std::string>> target = {}) {
  TrackerSnapshot s;
  s.state = state;
  if (target) {
    s.target = TrackingTarget{.project_id = "p1",
                              .project_name = target->first,
                              .task_id = "t1",
                              .custom_task_name = std::nullopt,
                              .task_label = target->second};
  }
  s.next_capture_at = 1'700'000'000'000;
  return s;
}

TEST(TrayView, TooltipItemThreeAndIconByState) {
  struct Case {
    TrackerState state;
    bool with_target;
    std::string tooltip;
    TrayItem item3_id;
    std::string item3_label;
    bool item3_enabled;
    int variant;
  };
  // Every state appears, and Tracking and Offline appear both with and without a target; Offline
  // without a target shares the plain "Tracking" tooltip.
  const Case cases[] = {
      {TrackerState::Stopped, false, "Quorvel \u2013 Not tracking", TrayItem::Start,
       "Start tracking", true, 0},
      {TrackerState::Tracking, true, "Quorvel \u2013 Tracking: Website \u00b7 Design",
       TrayItem::Stop, "Stop tracking", true, 1},
      {TrackerState::Offline, true, "Quorvel \u2013 Tracking offline: Website \u00b7 Design",
       TrayItem::Stop, "Stop tracking", true, 2},
      {TrackerState::Tracking, false, "Quorvel \u2013 Tracking", TrayItem::Stop, "Stop tracking",
       true, 1},
      {TrackerState::Offline, false, "Quorvel \u2013 Tracking", TrayItem::Stop, "Stop tracking",
       true, 2},
      {TrackerState::BlockedPermissions, false, "Quorvel \u2013 Permission needed", TrayItem::Start,
       "Start tracking", true, 3},
      {TrackerState::UpdateRequired, false, "Quorvel \u2013 Update required", TrayItem::Start,
       "Start tracking", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    auto view = tray_view(snapshot(
        c.state, c.with_target
                     ? std::optional(std::pair{std::string("Website"), std::string("Design")})
                     : std::nullopt));
    EXPECT_EQ(view.tooltip, c.tooltip);
    // The size is asserted first because the entry at index 2 is read next.
    ASSERT_EQ(view.menu.size(), 10u);
    // Index 2 is the third entry, after "Show" and a separator.
    EXPECT_EQ(view.menu[2], TrayMenuEntry::item(c.item3_id, c.item3_label, c.item3_enabled));
    EXPECT_EQ(view.icon_variant, c.variant);
  }
}

TEST(TrayView, MenuIsFixedApartFromItemThree) {
  auto view = tray_view(snapshot(TrackerState::Stopped));
  const std::vector<TrayMenuEntry> expected = {
      TrayMenuEntry::item(TrayItem::Show, "Show Quorvel"),
      TrayMenuEntry::sep(),
      TrayMenuEntry::item(TrayItem::Start, "Start tracking"),
      TrayMenuEntry::item(TrayItem::ChangeTask, "Change task\u2026"),
      TrayMenuEntry::sep(),
      TrayMenuEntry::item(TrayItem::Settings, "Settings\u2026"),
      TrayMenuEntry::item(TrayItem::CheckUpdates, "Check for updates\u2026"),
      TrayMenuEntry::sep(),
      TrayMenuEntry::item(TrayItem::SignOut, "Sign out"),
      TrayMenuEntry::item(TrayItem::Quit, "Quit Quorvel"),
  };
  EXPECT_EQ(view.menu, expected);
}

TEST(TrayView, LongProjectNameIsCutTo127CharactersWithoutSplittingOne) {
  // two-byte characters: a cut by bytes would split one
  std::string project;
  // 200 "é" characters of two bytes each push the tooltip far past 127 characters, so the cut must
  // land on a character boundary.
  for (int i = 0; i < 200; ++i) project += "\u00e9";
  auto view =
      tray_view(snapshot(TrackerState::Tracking, std::pair{project, std::string("Design")}));
  EXPECT_EQ(util::char_count(view.tooltip), 127u);
  EXPECT_TRUE(util::is_valid_utf8(view.tooltip));
  EXPECT_TRUE(view.tooltip.starts_with("Quorvel \u2013 Tracking: \u00e9"));
}

TEST(TrayView, TodaysTimeEndsTheTooltipAndTheStateTextMakesRoom) {
  struct Case {
    std::uint64_t minutes;
    std::string end;
  };
  // The state's text is short here, so it stays whole and only the suffix's wording is checked,
  // from "0 min" up to hours with minutes.
  for (const auto& c : std::vector<Case>{{0, " \u00b7 Today 0 min"},
                                         {45, " \u00b7 Today 45 min"},
                                         {120, " \u00b7 Today 2 h"},
                                         {65, " \u00b7 Today 1 h 5 min"}}) {
    EXPECT_EQ(tray_view(snapshot(TrackerState::Stopped), c.minutes).tooltip,
              "Quorvel \u2013 Not tracking" + c.end);
  }
  // 200 'P' characters force the cut; the result must still come to 127 characters and end with
  // the whole suffix.
  const auto view = tray_view(
      snapshot(TrackerState::Tracking, std::pair{std::string(200, 'P'), std::string("Design")}),
      65);
  EXPECT_EQ(util::char_count(view.tooltip), 127u);
  EXPECT_TRUE(view.tooltip.ends_with(" \u00b7 Today 1 h 5 min")) << view.tooltip;
}

TEST(TrayView, SnapshotsDifferingOnlyInTimesGiveTheSameView) {
  auto a =
      snapshot(TrackerState::Tracking, std::pair{std::string("Website"), std::string("Design")});
  auto b = a;
  // Only the capture times differ, by 60000 and by a set last capture, and neither may reach the
  // view.
  b.next_capture_at = *a.next_capture_at + 60'000;
  b.last_capture_at = 5;
  EXPECT_EQ(tray_view(a), tray_view(b));
}

// A w×h image made of one repeated RGBA pixel.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  std::vector<std::uint8_t> v;
  for (std::uint32_t i = 0; i < w * h; ++i) v.insert(v.end(), px.begin(), px.end());
  return v;
}

TEST(TintIcon, GreyFormulaKeepsAlpha) {
  struct Case {
    std::array<std::uint8_t, 4> in;
    std::uint8_t grey;
  };
  // g = ((R*299 + G*587 + B*114) / 2000) & 0x7f, + 96
  const Case cases[] = {
      {{0, 0, 0, 255}, 96},
      {{255, 255, 255, 10}, 96 + 127},        // 255000/2000 = 127
      {{242, 107, 33, 200}, 96 + 69},         // the mark's orange: 138929 / 2000
      {{255, 0, 0, 0}, 96 + (76245 / 2000)},  // 38 -> 134
  };
  for (const auto& c : cases) {
    auto out = tint_icon(solid(1, 1, c.in), 1, 1, 0);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{c.grey, c.grey, c.grey, c.in[3]}));
  }
}

// On 128 pixels: ring 7.68, r 30.72, centre 89.6; each check below sits on one side of an edge.
TEST(TintIcon, DotGeometryOn128) {
  const auto base = solid(128, 128, {242, 107, 33, 255});
  const std::uint8_t green[4] = {22, 163, 74, 255};
  auto out = tint_icon(base, 128, 128, 1);
  auto px = [&](int i, int j) { return &out[(std::size_t(j) * 128 + i) * 4]; };
  // the centre (89.6, 89.6): pixel 89 has its centre at 89.5
  EXPECT_TRUE(std::equal(green, green + 4, px(89, 89)));
  // r = 30.72: pixel 119 on the centre row is at 29.9 -> dot; 120 is at 30.9 -> ring
  EXPECT_TRUE(std::equal(green, green + 4, px(119, 89)));
  EXPECT_EQ(px(120, 89)[3], 0);
  EXPECT_EQ(px(120, 89)[0], 242);  // the ring only clears alpha
  // r + ring = 38.4: pixel 127 is at 37.9 -> ring; the dot touches the border
  EXPECT_EQ(px(127, 89)[3], 0);
  // pixel 50 is at 39.1 from the centre -> unchanged
  EXPECT_TRUE(std::equal(base.begin(), base.begin() + 4, px(50, 89)));
  // The far corner lies outside the ring and keeps the base colour.
  EXPECT_TRUE(std::equal(base.begin(), base.begin() + 4, px(0, 0)));

  const std::uint8_t amber[4] = {245, 158, 11, 255}, red[4] = {220, 38, 38, 255};
  // The same centre pixel, at offset (89*128+89)*4, takes amber for variant 2 and red for variant
  // 3.
  EXPECT_TRUE(std::equal(amber, amber + 4, &tint_icon(base, 128, 128, 2)[(89 * 128 + 89) * 4]));
  EXPECT_TRUE(std::equal(red, red + 4, &tint_icon(base, 128, 128, 3)[(89 * 128 + 89) * 4]));
}

TEST(TintIcon, OnePixelImageGetsOnlyTheRing) {
  // Ring 1, r 0.24, centre −0.24: the single pixel is 1.05 from the centre, inside the ring but
  // outside the dot, so only its alpha is cleared.
  auto out = tint_icon(solid(1, 1, {1, 2, 3, 4}), 1, 1, 1);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 0}));
}

TEST(TintIcon, ShortOrEmptyBufferComesBackUnchanged) {
  // 63 bytes, one short of the 64 that 4×4 needs; a zero width is checked as well.
  const std::vector<std::uint8_t> short_buffer(4 * 4 * 4 - 1, 7);
  EXPECT_EQ(tint_icon(short_buffer, 4, 4, 0), short_buffer);
  EXPECT_EQ(tint_icon(short_buffer, 0, 4, 1), short_buffer);
}

}  // namespace
}  // namespace quorvel::shell
