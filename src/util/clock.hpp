#pragma once
// The clock port: current Unix time in milliseconds, saturated, 0 before 1970.
#include <cstdint>

#include "util/time.hpp"

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return util::now_ms(); }
};

}  // namespace quorvel
