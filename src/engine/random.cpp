#include "engine/random.hpp"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstdlib>

namespace quorvel::engine {
namespace {

class Xoshiro128 {
 public:
  Xoshiro128() {
    if (sodium_init() < 0) std::abort();  // no entropy source at all
    do {
      randombytes_buf(s_.data(), sizeof(s_));
    } while (s_[0] == 0 && s_[1] == 0 && s_[2] == 0 && s_[3] == 0);
  }
  std::uint32_t next() {
    const std::uint32_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint32_t t = s_[1] << 9;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 11);
    return result;
  }

 private:
  std::array<std::uint32_t, 4> s_{};
};

Xoshiro128& thread_generator() {
  thread_local Xoshiro128 generator;
  return generator;
}

}  // namespace

std::uint32_t map_to_range(std::uint32_t range, const std::function<std::uint32_t()>& next_word) {
  if (range == 0) return next_word();  // the whole 32-bit space
  std::uint64_t m = static_cast<std::uint64_t>(next_word()) * range;
  auto low = static_cast<std::uint32_t>(m);
  if (low < range) {
    // 2^32 mod range: the words below it in the low half would favour the first results
    const std::uint32_t threshold = static_cast<std::uint32_t>(-range) % range;
    while (low < threshold) {
      m = static_cast<std::uint64_t>(next_word()) * range;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

std::uint32_t uniform_in(std::uint32_t low, std::uint32_t high,
                         const std::function<std::uint32_t()>& next_word) {
  if (low >= high) return low;
  const std::uint32_t range = high - low + 1;  // wraps to 0 for the whole space
  return low + map_to_range(range, next_word);
}

std::uint32_t FastRandomSource::uniform(std::uint32_t low, std::uint32_t high) {
  auto& generator = thread_generator();
  return uniform_in(low, high, [&generator] { return generator.next(); });
}

}  // namespace quorvel::engine
