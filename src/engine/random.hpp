#pragma once
// The program's random source: a fast non-cryptographic generator kept per thread, and an
// unbiased mapping of its 32-bit words onto a range (multiply, then reject the few words
// that would make some results more likely; Lemire's method).
#include <cstdint>
#include <functional>

#include "engine/ports.hpp"

namespace quorvel::engine {

// A value in [0, range) from 32-bit words drawn by `next_word` (range 0 means 2^32).
std::uint32_t map_to_range(std::uint32_t range, const std::function<std::uint32_t()>& next_word);

// [low, high] from `next_word`; `low` when low >= high.
std::uint32_t uniform_in(std::uint32_t low, std::uint32_t high,
                         const std::function<std::uint32_t()>& next_word);

// xoshiro128** seeded once per thread from the system's entropy source.
class FastRandomSource final : public RandomSource {
 public:
  std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override;
};

}  // namespace quorvel::engine
