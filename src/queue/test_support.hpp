#pragma once
// Helpers shared by the queue's tests: captures with recognisable image bytes and a look
// at the files under images/.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "queue/capture_queue.hpp"
#include "util/fs.hpp"

namespace quorvel::queue::test {

// Bytes that differ per seed and position, so a truncated or mixed-up file shows.
inline ImageBytes pattern(std::size_t size, std::uint32_t seed) {
  ImageBytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

inline std::uint32_t seed_of(const std::string& id) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  return h;
}

inline NewCapture make_capture(const std::string& id, std::size_t original = 3000,
                               std::size_t thumb = 500, std::size_t tooltip = 200) {
  NewCapture c;
  c.id = id;
  c.user_id = "user-1";
  c.organisation_id = "org-1";
  c.project_id = "project-1";
  c.task_id = "task-1";
  c.captured_at = 1'700'000'000'000;
  c.interval_minutes = 10;
  c.keyboard_count = 120;
  c.mouse_count = 340;
  c.idle_seconds = 12;
  c.window_title = "notes.txt — Editor";
  c.app_name = "Editor";
  c.monitor_count = 1;
  c.content_type = "image/webp";
  const auto seed = seed_of(id);
  c.original = pattern(original, seed);
  c.thumb = pattern(thumb, seed + 1);
  c.tooltip = pattern(tooltip, seed + 2);
  return c;
}

inline ImageBytes read_bytes(const std::filesystem::path& p) {
  std::string s;
  if (util::read_file(p, s)) return {};
  return ImageBytes(s.begin(), s.end());
}

// Names of the entries directly under `dir`.
inline std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

}  // namespace quorvel::queue::test
