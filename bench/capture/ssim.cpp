/*
 * Scores a decoded picture against the monitor frames it was made from. Frames and picture become
 * luma planes; for each frame, its strip of the picture, at the size target_sizes gives for all
 * frames and max_edge, is scaled bilinearly back to the frame's own size. Each frame is then
 * compared with its scaled strip in 8 x 8 blocks, and the block sums of all frames are pooled
 * before the mean is taken.
 */
#include "ssim.hpp"

#include <algorithm>
#include <cmath>

#include "capture/screen.hpp"

namespace quorvel::bench {

// channels is the byte step between pixels, so one loop reads both RGBA frames (4) and decoded RGB
// (3); only the first three bytes of a pixel are weighted, and stride allows padded rows.
Luma luma_of(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int channels,
             std::size_t stride) {
  Luma out{width, height, std::vector<double>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = rgb + y * stride;
    double* o = &out.values[std::size_t{y} * width];
    for (std::uint32_t x = 0; x < width; ++x, p += channels)
      o[x] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  }
  return out;
}

Luma scaled(const Luma& plane, std::uint32_t x0, std::uint32_t w, std::uint32_t h,
            std::uint32_t out_w, std::uint32_t out_h) {
  Luma out{out_w, out_h, std::vector<double>(std::size_t{out_w} * out_h)};
  // Source position of each output column: index below and the weight of the one above.
  struct Tap {
    std::uint32_t lo, hi;
    double t;
  };
  const auto taps = [](std::uint32_t in, std::uint32_t out) {
    std::vector<Tap> v(out);
    const double scale = static_cast<double>(in) / out;
    for (std::uint32_t i = 0; i < out; ++i) {
      // Centre-aligned source position, clamped to the edge. Example with in 2, out 4 (scale 0.5):
      // i = 0 gives -0.25, clamped to 0; i = 1 gives 0.25, so lo 0, t 0.25.
      const double s = std::clamp((i + 0.5) * scale - 0.5, 0.0, in - 1.0);
      const auto lo = static_cast<std::uint32_t>(s);
      // hi is clamped so the last tap stays inside the strip; there s equals in - 1 and t is 0.
      v[i] = {lo, std::min(lo + 1, in - 1), s - lo};
    }
    return v;
  };
  const std::vector<Tap> xs = taps(w, out_w), ys = taps(h, out_h);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    // x0 shifts to this frame's strip, while rows advance by the whole picture's width.
    const double* a = &plane.values[std::size_t{ys[y].lo} * plane.width + x0];
    const double* b = &plane.values[std::size_t{ys[y].hi} * plane.width + x0];
    const double ty = ys[y].t;
    double* o = &out.values[std::size_t{y} * out_w];
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const Tap& tx = xs[x];
      const double top = a[tx.lo] + (a[tx.hi] - a[tx.lo]) * tx.t;
      const double bottom = b[tx.lo] + (b[tx.hi] - b[tx.lo]) * tx.t;
      o[x] = top + (bottom - top) * ty;
    }
  }
  return out;
}

BlockSsim block_ssim(const Luma& a, const Luma& b) {
  constexpr double c1 = (0.01 * 255) * (0.01 * 255);
  constexpr double c2 = (0.03 * 255) * (0.03 * 255);
  constexpr std::uint32_t n = 8;
  BlockSsim r;
  // Only whole blocks count: a width of 1366 gives 170 blocks and its last 6 columns are skipped;
  // a plane under 8 pixels gives no blocks, so mean() is 0.
  for (std::uint32_t by = 0; by + n <= a.height; by += n)
    for (std::uint32_t bx = 0; bx + n <= a.width; bx += n) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (std::uint32_t y = by; y < by + n; ++y)
        for (std::uint32_t x = bx; x < bx + n; ++x) {
          const double va = a.values[std::size_t{y} * a.width + x];
          const double vb = b.values[std::size_t{y} * b.width + x];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      constexpr double count = n * n;
      const double ma = sa / count, mb = sb / count;
      // Population variances and covariance from raw sums, E[x²] - mean².
      const double va = saa / count - ma * ma, vb = sbb / count - mb * mb;
      const double cov = sab / count - ma * mb;
      // c1 and c2 keep flat blocks finite: two equal uniform blocks give exactly 1.
      r.sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++r.blocks;
    }
  return r;
}

double ssim_against_frames(std::span<const capture::MonitorFrame> frames, const std::uint8_t* rgb,
                           std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  std::vector<capture::Size> sizes;
  for (const auto& f : frames) sizes.push_back({f.width, f.height});
  const std::vector<capture::Size> parts = capture::target_sizes(sizes, max_edge);
  const Luma picture = luma_of(rgb, width, height, 3, std::size_t{width} * 3);
  BlockSsim total;
  std::uint32_t x0 = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    const Luma source = luma_of(f.rgba.data(), f.width, f.height, 4, std::size_t{f.width} * 4);
    // block_ssim indexes b with a's size, so the strip is scaled to exactly the frame's width and
    // height.
    const Luma back = scaled(picture, x0, parts[i].width, parts[i].height, f.width, f.height);
    const BlockSsim s = block_ssim(source, back);
    total.sum += s.sum;
    total.blocks += s.blocks;
    x0 += parts[i].width;
  }
  return total.mean();
}

}  // namespace quorvel::bench
