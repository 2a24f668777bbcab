#pragma once
// The front end's build output, compiled into the program. Nothing is read from disk at run
// time: the page, its scripts, styles, fonts and images are served from this table.
#include <cstddef>
#include <span>
#include <string_view>

namespace quorvel::shell {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/index-3f2a.js"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const unsigned char> bytes;
};

// Looks up a path of the table ("/" is "/index.html"); null when there is no such asset.
const Asset* find_asset(std::string_view path);
std::span<const Asset> all_assets();

// The product mark the tray is drawn from (a 128 x 128 RGBA PNG).
std::span<const unsigned char> tray_mark_png();

}  // namespace quorvel::shell
