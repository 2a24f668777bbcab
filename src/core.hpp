#pragma once
// Core: the one application state record. Created once during set-up and shared by every
// command, background loop and the capture hook; never replaced.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events.hpp"
#include "util/clock.hpp"

namespace quorvel {

struct Directories {
  std::filesystem::path data;    // $XDG_DATA_HOME/com.quorvel.desktop
  std::filesystem::path config;  // $XDG_CONFIG_HOME/com.quorvel.desktop
  std::optional<std::filesystem::path> log;  // $XDG_STATE_HOME/com.quorvel.desktop
};

struct Core {
  std::string version;
  std::string channel;
  Directories dirs;
  std::optional<std::string> api_origin_override;  // QUORVEL_API_URL, read once

  std::shared_ptr<Clock> clock;
  std::shared_ptr<EventSink> events;
};

// True only for the development channels "beta" and "staging".
inline bool is_development_channel(std::string_view channel) {
  return channel == "beta" || channel == "staging";
}

}  // namespace quorvel
