#pragma once
// How long ago the user last touched keyboard or mouse.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sensors/x11_util.hpp"

namespace quorvel::sensors {

class IdleProbe {
 public:
  virtual ~IdleProbe() = default;
  // Whole seconds since the last input event, or nothing when unknown.
  virtual std::optional<std::uint32_t> idle_seconds() = 0;
};

// The X screen-saver extension's idle counter. Keeps one connection, opened on first use and
// opened again after the server went away.
class X11IdleProbe final : public IdleProbe {
 public:
  explicit X11IdleProbe(std::optional<std::string> display = std::nullopt)
      : display_(std::move(display)) {}
  std::optional<std::uint32_t> idle_seconds() override;
  // The same in milliseconds, as the server counts it.
  std::optional<std::uint32_t> idle_ms();

 private:
  std::optional<std::string> display_;
  std::mutex mutex_;  // one query at a time on the connection
  std::optional<x11::Connected> connection_;
};

}  // namespace quorvel::sensors
