#pragma once
// The main window's first placement: it must fit the usable height of its monitor.
#include <optional>

namespace quorvel::shell {

// What the monitor and the window report, in physical pixels, with the monitor's scale.
struct PlacementInput {
  double scale = 1;
  double work_area_height = 0;  // physical
  double outer_height = 0;      // physical, title bar included
  double inner_width = 0;       // physical
  double inner_height = 0;      // physical
};

struct PlacementPlan {
  // For the "window placement" line, in whole logical pixels / percent.
  long work_area_height = 0;
  long window_height = 0;
  long scale_percent = 0;
  // The new inner size in logical pixels when the window must shrink (then it is centred).
  std::optional<double> new_inner_width;
  std::optional<double> new_inner_height;
};

inline constexpr double kMinWindowHeight = 480;

// No plan when the scale is not a positive finite number.
std::optional<PlacementPlan> plan_placement(const PlacementInput& in);

// The "window placement" line of the operational trail, from the shell's module.
void log_placement(const PlacementPlan& plan);

}  // namespace quorvel::shell
