#include "capture/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel::capture {
namespace {

// The hot loops are plain loops over contiguous floats, written so that the compiler
// vectorises them; this file is built with -O3 and gets an AVX2 clone where the CPU has it.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define QUORVEL_HOT __attribute__((target_clones("avx2", "default")))
#else
#define QUORVEL_HOT
#endif

// Buffers only grow: a capture reuses the pages of the last one.
void grow(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

float filter_value(Filter filter, float x) {
  x = std::fabs(x);
  if (filter == Filter::Triangle) return x < 1.0f ? 1.0f - x : 0.0f;
  constexpr float a = -0.5f;
  if (x < 1.0f) return ((a + 2.0f) * x - (a + 3.0f)) * x * x + 1.0f;
  if (x < 2.0f) return (((x - 5.0f) * x + 8.0f) * x - 4.0f) * a;
  return 0.0f;
}

float filter_support(Filter filter) { return filter == Filter::Triangle ? 1.0f : 2.0f; }

// Weights of every output position along one axis: output i reads `counts[i]` inputs from
// `starts[i]`, with the weights at `weights[i * taps]`. Returns taps.
int plan_axis(std::uint32_t in, std::uint32_t out, Filter filter, std::vector<std::int32_t>& starts,
              std::vector<std::int32_t>& counts, std::vector<float>& weights) {
  const double scale = static_cast<double>(in) / out;
  const double filterscale = std::max(scale, 1.0);
  const double support = filter_support(filter) * filterscale;
  const int taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  starts.resize(out);
  counts.resize(out);
  weights.assign(std::size_t{out} * taps, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    int hi = std::min(static_cast<int>(center + support + 0.5), static_cast<int>(in));
    int n = std::min(std::max(hi - lo, 1), taps);
    float* w = &weights[std::size_t{i} * taps];
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      w[k] = filter_value(filter, static_cast<float>((k + lo - center + 0.5) / filterscale));
      sum += w[k];
    }
    if (sum != 0)
      for (int k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
    else
      w[0] = 1.0f;
    starts[i] = lo;
    counts[i] = n;
  }
  return taps;
}

QUORVEL_HOT void widen_row(const std::uint8_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

QUORVEL_HOT void narrow_row(const float* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float v = src[i] + 0.5f;
    v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    dst[i] = static_cast<std::uint8_t>(v);
  }
}

typedef float Pixel4 __attribute__((vector_size(16)));

// One output row of the horizontal pass: a pixel's four channels are one vector.
QUORVEL_HOT void horizontal_row(const float* src, float* dst, std::uint32_t out_w, int taps,
                                const std::int32_t* starts, const std::int32_t* counts,
                                const float* weights) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const float* p = src + std::size_t(starts[x]) * 4;
    const float* w = weights + std::size_t(x) * taps;
    Pixel4 acc = {0, 0, 0, 0};
    for (int k = 0; k < counts[x]; ++k) {
      Pixel4 v;
      std::memcpy(&v, p + 4 * k, sizeof v);
      acc += v * w[k];
    }
    std::memcpy(dst + 4 * std::size_t(x), &acc, sizeof acc);
  }
}

QUORVEL_HOT void scale_line(const float* src, float w, float* acc, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = src[i] * w;
}

QUORVEL_HOT void add_line(const float* src, float w, float* acc, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += src[i] * w;
}

// --- blur -----------------------------------------------------------------------------------

// Lines of 16 pixels x 4 channels: a strip of 16 columns (vertical pass) or 16 rows
// (horizontal pass) seen along the blur axis.
constexpr std::size_t kLane = 64;
constexpr int kPasses = 3;

// Radius of the extended box whose variance, over `passes` passes, is sigma^2 (Gwosdek et
// al., "Theoretical foundations of Gaussian convolution by extended box filtering").
float box_radius(float sigma, int passes) {
  const float sigma2 = sigma * sigma / passes;
  const float length = std::sqrt(12.0f * sigma2 + 1.0f);
  const float l = std::floor((length - 1.0f) / 2.0f);
  float a = (2 * l + 1) * (l * (l + 1) - 3 * sigma2);
  a /= 6 * (sigma2 - (l + 1) * (l + 1));
  return l + a;
}

// Repeats the first and last of `n` lines into `pad` lines on either side.
void extend_edges(float* lines, std::size_t n, std::size_t pad) {
  for (std::size_t i = 1; i <= pad; ++i) {
    std::memcpy(lines - i * kLane, lines, kLane * sizeof(float));
    std::memcpy(lines + (n - 1 + i) * kLane, lines + (n - 1) * kLane, kLane * sizeof(float));
  }
}

// One extended-box pass from `in` (padded) to `out`; both point at line 0.
QUORVEL_HOT void box_pass(const float* in, float* out, std::size_t n, int ri, float fw, float inv) {
  alignas(64) float acc[kLane];
  for (std::size_t c = 0; c < kLane; ++c) acc[c] = 0;
  for (int j = -ri; j <= ri; ++j) {
    const float* l = in + std::ptrdiff_t(j) * std::ptrdiff_t(kLane);
    for (std::size_t c = 0; c < kLane; ++c) acc[c] += l[c];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float* outer_lo = in + (std::ptrdiff_t(i) - ri - 1) * std::ptrdiff_t(kLane);
    const float* outer_hi = in + (std::ptrdiff_t(i) + ri + 1) * std::ptrdiff_t(kLane);
    const float* inner_lo = in + (std::ptrdiff_t(i) - ri) * std::ptrdiff_t(kLane);
    float* o = out + i * kLane;
    for (std::size_t c = 0; c < kLane; ++c) {
      o[c] = (acc[c] + fw * (outer_lo[c] + outer_hi[c])) * inv;
      acc[c] += outer_hi[c] - inner_lo[c];
    }
  }
}

// Three passes over `n` lines held in `a` (padded by `pad`); returns the buffer that holds
// the result (`a` or `b`).
const float* box_passes(float* a, float* b, std::size_t n, std::size_t pad, float radius) {
  const int ri = static_cast<int>(radius);
  const float fw = radius - ri;
  const float inv = 1.0f / (2.0f * radius + 1.0f);
  float* in = a;
  float* out = b;
  for (int p = 0; p < kPasses; ++p) {
    extend_edges(in, n, pad);
    box_pass(in, out, n, ri, fw, inv);
    std::swap(in, out);
  }
  return in;
}

}  // namespace

void resize(ImageView src, MutableImageView dst, Filter filter, ImageScratch& s) {
  if (src.width == dst.width && src.height == dst.height) {
    for (std::uint32_t y = 0; y < src.height; ++y)
      std::memcpy(dst.data + y * dst.stride, src.data + y * src.stride, std::size_t{src.width} * 4);
    return;
  }
  const int taps_x = plan_axis(src.width, dst.width, filter, s.starts, s.counts, s.weights);
  const int taps_y = plan_axis(src.height, dst.height, filter, s.starts_y, s.counts_y, s.weights_y);
  const std::size_t in_row = std::size_t{src.width} * 4;
  const std::size_t out_row = std::size_t{dst.width} * 4;
  // lines: one widened source row, then a ring of `taps_y` horizontally resampled rows, then
  // the accumulator of the vertical pass.
  grow(s.lines, in_row + (taps_y + 1) * out_row);
  float* widened = s.lines.data();
  float* ring = widened + in_row;
  float* acc = ring + taps_y * out_row;
  std::int64_t next = 0;  // next source row to resample horizontally
  for (std::uint32_t y = 0; y < dst.height; ++y) {
    const std::int32_t lo = s.starts_y[y];
    const std::int32_t n = s.counts_y[y];
    for (; next < lo + n; ++next) {
      if (next < lo) continue;  // a row no later output needs
      widen_row(src.data + next * src.stride, widened, in_row);
      horizontal_row(widened, ring + (next % taps_y) * out_row, dst.width, taps_x, s.starts.data(),
                     s.counts.data(), s.weights.data());
    }
    const float* w = &s.weights_y[std::size_t{y} * taps_y];
    scale_line(ring + (lo % taps_y) * out_row, w[0], acc, out_row);
    for (std::int32_t k = 1; k < n; ++k)
      add_line(ring + ((lo + k) % taps_y) * out_row, w[k], acc, out_row);
    narrow_row(acc, dst.data + y * dst.stride, out_row);
  }
}

void blur(MutableImageView image, float sigma, ImageScratch& s) {
  if (image.width == 0 || image.height == 0 || !(sigma > 0)) return;
  const float radius = box_radius(sigma, kPasses);
  const std::size_t pad = static_cast<std::size_t>(radius) + 2;
  const std::size_t longest = std::max(image.width, image.height);
  grow(s.blur_a, (longest + 2 * pad) * kLane);
  grow(s.blur_b, (longest + 2 * pad) * kLane);
  float* a = s.blur_a.data() + pad * kLane;
  float* b = s.blur_b.data() + pad * kLane;
  alignas(64) std::uint8_t bytes[kLane];

  // Vertical: strips of 16 columns, one line per row.
  for (std::uint32_t x0 = 0; x0 < image.width; x0 += kLane / 4) {
    const std::size_t len = std::min<std::size_t>(kLane, (image.width - x0) * std::size_t{4});
    if (len < kLane) std::memset(bytes, 0, kLane);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(bytes, image.data + y * image.stride + x0 * 4, len);
      widen_row(bytes, a + y * kLane, kLane);
    }
    const float* result = box_passes(a, b, image.height, pad, radius);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      narrow_row(result + y * kLane, bytes, kLane);
      std::memcpy(image.data + y * image.stride + x0 * 4, bytes, len);
    }
  }
  // Horizontal: blocks of 16 rows, one line per column; a row is widened as a whole and
  // its pixels dealt out to the lines.
  const std::size_t row_floats = std::size_t{image.width} * 4;
  grow(s.blur_row, row_floats);
  float* row_buf = s.blur_row.data();
  for (std::uint32_t y0 = 0; y0 < image.height; y0 += kLane / 4) {
    const std::uint32_t rows = std::min<std::uint32_t>(kLane / 4, image.height - y0);
    for (std::uint32_t r = 0; r < kLane / 4; ++r) {
      // rows past the picture's end repeat its last row: never written back
      if (r < rows) widen_row(image.data + (y0 + r) * image.stride, row_buf, row_floats);
      for (std::uint32_t x = 0; x < image.width; ++x)
        std::memcpy(a + x * kLane + r * 4, row_buf + x * 4, 4 * sizeof(float));
    }
    const float* result = box_passes(a, b, image.width, pad, radius);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t x = 0; x < image.width; ++x)
        std::memcpy(row_buf + x * 4, result + x * kLane + r * 4, 4 * sizeof(float));
      narrow_row(row_buf, image.data + (y0 + r) * image.stride, row_floats);
    }
  }
}

}  // namespace quorvel::capture
