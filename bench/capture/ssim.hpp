#pragma once
// How close an encoded capture is to the screens it was taken from: SSIM of the luma in
// 8 x 8 blocks, at the size of the screens themselves.
#include <cstdint>
#include <span>
#include <vector>

#include "capture/source.hpp"

namespace quorvel::bench {

// Luma planes (BT.601 weights) in double precision.
struct Luma {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> values;
};

Luma luma_of(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int channels,
             std::size_t stride);

// The part [x0, x0 + w) x [0, h) of `plane`, scaled bilinearly (centres aligned) to
// `out_w` x `out_h`.
Luma scaled(const Luma& plane, std::uint32_t x0, std::uint32_t w, std::uint32_t h,
            std::uint32_t out_w, std::uint32_t out_h);

// Mean SSIM over the whole 8 x 8 blocks of two planes of one size (the standard constants
// for 8-bit values, no window weighting).
struct BlockSsim {
  double sum = 0;
  std::size_t blocks = 0;
  double mean() const { return blocks ? sum / blocks : 0; }
};
BlockSsim block_ssim(const Luma& a, const Luma& b);

// SSIM of a decoded picture (RGB, 3 bytes a pixel) against the frames it was made of: each
// frame's part of the picture (side by side, top-aligned, at the sizes the pipeline cut the
// frames to) is scaled back to the frame's size and compared with it; blocks of all frames
// count alike.
double ssim_against_frames(std::span<const capture::MonitorFrame> frames, const std::uint8_t* rgb,
                           std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

}  // namespace quorvel::bench
