/*
 * Derives what the tray shows from a tracker snapshot, with no GTK involved. tray_view picks the
 * tooltip and icon variant from the state and builds the ten-entry menu, in which only the third
 * entry depends on the state. duration_text formats the optional time of today that ends the
 * tooltip. tint_icon gives the base RGBA image either a grey version (variant 0) or a coloured dot
 * in the bottom-right corner, surrounded by a transparent ring.
 */
#include "shell/tray_model.hpp"

#include <algorithm>
#include <cmath>

#include "shell/cut_text.hpp"
#include "util/text.hpp"

namespace quorvel::shell {

// For example, 65 gives 1 h and 5 min, "1 h 5 min"; 120 gives "2 h"; 0 gives "0 min".
std::string duration_text(std::uint64_t minutes) {
  const auto hours = minutes / 60;
  const auto rest = minutes % 60;
  if (hours == 0) return std::to_string(rest) + " min";
  return rest == 0 ? std::to_string(hours) + " h"
                   : std::to_string(hours) + " h " + std::to_string(rest) + " min";
}

TrayView tray_view(const TrackerSnapshot& snapshot, std::optional<std::uint64_t> today_minutes) {
  TrayView view;
  const auto& target = snapshot.target;
  std::string tooltip;
  switch (snapshot.state) {
    case TrackerState::Stopped:
      tooltip = "Quorvel \u2013 Not tracking";
      break;
    case TrackerState::Tracking:
    case TrackerState::Offline:
      // An Offline snapshot without a target gets the same plain "Tracking" text as a Tracking
      // one; only the icon tells them apart.
      if (target) {
        tooltip = snapshot.state == TrackerState::Tracking ? "Quorvel \u2013 Tracking: "
                                                           : "Quorvel \u2013 Tracking offline: ";
        tooltip += target->project_name + " \u00b7 " + target->task_label;
      } else {
        tooltip = "Quorvel \u2013 Tracking";
      }
      break;
    case TrackerState::BlockedPermissions:
      tooltip = "Quorvel \u2013 Permission needed";
      break;
    case TrackerState::UpdateRequired:
      tooltip = "Quorvel \u2013 Update required";
      break;
  }
  // The state's text is cut to leave room for the suffix, so the suffix is always kept whole. " ·
  // Today 1 h 5 min" is 18 characters, which leaves 109 for the state's text.
  if (today_minutes) {
    const std::string today = " \u00b7 Today " + duration_text(*today_minutes);
    view.tooltip = cut_at_word(tooltip, kTooltipMaxChars - util::char_count(today)) + today;
  } else {
    view.tooltip = cut_at_word(tooltip, kTooltipMaxChars);
  }

  // The third entry is the only one that varies: Stop while is_running holds, otherwise Start,
  // which is disabled only in UpdateRequired.
  const bool running = is_running(snapshot.state);
  view.menu = {
      TrayMenuEntry::item(TrayItem::Show, "Show Quorvel"),
      TrayMenuEntry::sep(),
      running ? TrayMenuEntry::item(TrayItem::Stop, "Stop tracking")
              : TrayMenuEntry::item(TrayItem::Start, "Start tracking",
                                    snapshot.state != TrackerState::UpdateRequired),
      TrayMenuEntry::item(TrayItem::ChangeTask, "Change task\u2026"),
      TrayMenuEntry::sep(),
      TrayMenuEntry::item(TrayItem::Settings, "Settings\u2026"),
      TrayMenuEntry::item(TrayItem::CheckUpdates, "Check for updates\u2026"),
      TrayMenuEntry::sep(),
      TrayMenuEntry::item(TrayItem::SignOut, "Sign out"),
      TrayMenuEntry::item(TrayItem::Quit, "Quit Quorvel"),
  };

  // Stopped and UpdateRequired share the grey icon; every state gets a variant.
  switch (snapshot.state) {
    case TrackerState::Tracking:
      view.icon_variant = 1;
      break;
    case TrackerState::Offline:
      view.icon_variant = 2;
      break;
    case TrackerState::BlockedPermissions:
      view.icon_variant = 3;
      break;
    case TrackerState::Stopped:
    case TrackerState::UpdateRequired:
      view.icon_variant = 0;
      break;
  }
  return view;
}

std::vector<std::uint8_t> tint_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t variant) {
  std::vector<std::uint8_t> out = rgba;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // With a zero size, or a buffer shorter than width*height*4, the copy comes back untouched.
  if (width == 0 || height == 0 || out.size() < pixels * 4) return out;

  if (variant == 0) {
    for (std::uint64_t p = 0; p < pixels; ++p) {
      std::uint8_t* px = &out[p * 4];
      // The weights 299/587/114 over 2000 give half of a 0..255 luma, so 0..127. The mask keeps
      // that range, and adding 96 maps it to 96..223. Pure green (0,255,0): 149685/2000 = 74,
      // giving 170. Alpha is left as it was.
      const std::uint32_t luma =
          (std::uint32_t{px[0]} * 299 + std::uint32_t{px[1]} * 587 + std::uint32_t{px[2]} * 114) /
          2000;
      const auto g = static_cast<std::uint8_t>((luma & 0x7f) + 96);
      px[0] = px[1] = px[2] = g;
    }
    return out;
  }

  static constexpr std::uint8_t kDots[3][4] = {
      {22, 163, 74, 255}, {245, 158, 11, 255}, {220, 38, 38, 255}};
  // Variants above 3 get the red dot; variant 0 returned earlier, so the index is 0..2.
  const std::uint8_t* dot = kDots[std::min<std::uint8_t>(variant, 3) - 1];
  const float c = static_cast<float>(std::min(width, height));
  // The dot and the ring scale with the shorter side, and the ring is at least one pixel wide. For
  // a 22×22 image: ring = 1.32, r = 5.28, and the centre is at 15.4, 15.4.
  const float ring = std::max(0.06f * c, 1.0f);
  const float r = 0.24f * c;
  const float cx = static_cast<float>(width) - r - ring;
  const float cy = static_cast<float>(height) - r - ring;
  for (std::uint32_t j = 0; j < height; ++j) {
    for (std::uint32_t i = 0; i < width; ++i) {
      // Distances are measured from each pixel's centre, hence the 0.5.
      const float dx = static_cast<float>(i) + 0.5f - cx;
      const float dy = static_cast<float>(j) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* px = &out[(std::uint64_t{j} * width + i) * 4];
      if (d <= r) {
        std::copy(dot, dot + 4, px);
      } else if (d <= r + ring) {
        // The ring only clears alpha and leaves the colour bytes as they were; pixels farther out
        // are untouched.
        px[3] = 0;
      }
    }
  }
  return out;
}

}  // namespace quorvel::shell
