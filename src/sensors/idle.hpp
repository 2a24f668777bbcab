#pragma once
// How long ago the user last touched keyboard or mouse.
#include <cstdint>
#include <optional>

namespace quorvel::sensors {

class IdleProbe {
 public:
  virtual ~IdleProbe() = default;
  // Whole seconds since the last input event, or nothing when unknown.
  virtual std::optional<std::uint32_t> idle_seconds() = 0;
};

}  // namespace quorvel::sensors
