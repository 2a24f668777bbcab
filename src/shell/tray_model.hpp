#pragma once
// What the tray shows, as a pure function of the tracker's state, and the tinted icon.
// Kept free of GTK so that the tables can be checked without a display.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/events.hpp"

namespace quorvel::shell {

// What a menu item does when chosen.
enum class TrayItem : std::uint8_t {
  Show,
  Start,
  Stop,
  ChangeTask,
  Settings,
  CheckUpdates,
  SignOut,
  Quit,
};

struct TrayMenuEntry {
  bool separator = false;
  TrayItem id = TrayItem::Show;
  std::string label;
  bool enabled = true;

  static TrayMenuEntry item(TrayItem id, std::string label, bool enabled = true) {
    return {false, id, std::move(label), enabled};
  }
  static TrayMenuEntry sep() { return {true, {}, {}, false}; }
  // Two separators are equal whatever their other fields say.
  bool operator==(const TrayMenuEntry& o) const {
    if (separator || o.separator) return separator == o.separator;
    return id == o.id && label == o.label && enabled == o.enabled;
  }
};

struct TrayView {
  std::string tooltip;  // at most 127 characters
  std::vector<TrayMenuEntry> menu;
  std::uint8_t icon_variant = 0;  // 0 grey, 1 green dot, 2 amber dot, 3 red dot
  bool operator==(const TrayView&) const = default;
};

inline constexpr std::size_t kTooltipMaxChars = 127;

// With `today_minutes` (the signed-in user's time today in the organisation, as the queue
// counts it) the tooltip ends in " · Today 1 h 5 min"; the state's text is cut to leave room.
TrayView tray_view(const TrackerSnapshot& snapshot,
                   std::optional<std::uint64_t> today_minutes = std::nullopt);

// "45 min", "2 h", "1 h 5 min", as the main screen says it.
std::string duration_text(std::uint64_t minutes);

// The mark tinted for a variant: 0 greys it, 1..3 draw a status dot in the bottom-right
// corner behind a transparent ring. A buffer too short for its size comes back unchanged.
std::vector<std::uint8_t> tint_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t variant);

}  // namespace quorvel::shell
