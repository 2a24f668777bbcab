#pragma once
// The tray icon (StatusNotifierItem through Ayatana AppIndicator): its icon, title and menu
// follow the tracker's state. Main thread only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/events.hpp"
#include "shell/tray_model.hpp"

namespace quorvel::shell {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The stored mark decoded to RGBA, or an error text.
std::expected<RgbaImage, std::string> decode_png(std::span<const unsigned char> png);

class Tray {
 public:
  using MenuHandler = std::function<void(TrayItem item)>;

  // No tray (and one warning) when there is no session bus.
  static std::unique_ptr<Tray> create(const TrackerSnapshot& snapshot,
                                      std::filesystem::path icon_dir, std::optional<RgbaImage> base,
                                      MenuHandler on_menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Touches only what changed since the last view.
  void refresh(const TrackerSnapshot& snapshot,
               std::optional<std::uint64_t> today_minutes = std::nullopt);

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::shell
