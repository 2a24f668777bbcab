/*
 * Divides what the monitor and window report by the scale to get logical pixels, and plans a
 * smaller inner size when the window would not fit. The logged figures are truncated: 1000
 * physical pixels at scale 1.5 log as 666.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>

#include "diag/logger.hpp"

namespace quorvel::shell {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::shell"};
}  // namespace

std::optional<PlacementPlan> plan_placement(const PlacementInput& in) {
  if (!std::isfinite(in.scale) || in.scale <= 0) return std::nullopt;
  PlacementPlan plan;
  const double work_area = in.work_area_height / in.scale;
  const double window = in.outer_height / in.scale;
  plan.work_area_height = static_cast<long>(work_area);
  plan.window_height = static_cast<long>(window);
  plan.scale_percent = std::lround(in.scale * 100);
  // 16 px of air below the window, but never below the minimum height
  const double limit = std::max(work_area - 16, kMinWindowHeight);
  if (window > limit) {
    // Chrome is the title bar, outer minus inner; the inner height gets what the limit leaves
    // after it. For a work area of 600, the limit is 584, the chrome is 28 and the inner height is
    // 556.
    const double chrome = std::max(window - in.inner_height / in.scale, 0.0);
    plan.new_inner_width = in.inner_width / in.scale;
    plan.new_inner_height = limit - chrome;
  }
  return plan;
}

void log_placement(const PlacementPlan& plan) {
  kLog.diag("window placement", {{"work_area_height", plan.work_area_height},
                                 {"window_height", plan.window_height},
                                 {"scale_percent", plan.scale_percent}});
}

}  // namespace quorvel::shell
