#include "capture/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel::capture {
namespace {

// The blur's loops are plain loops over contiguous floats, written so that the compiler
// vectorises them; this file is built with -O3 and they get an AVX2 clone where the CPU has
// it. So is the colour conversion's Y. The resampler is fixed point, with hand-written AVX2 loops
// chosen at run time and portable loops that give the very same numbers.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define QUORVEL_HOT __attribute__((target_clones("avx2", "default")))
#else
#define QUORVEL_HOT
#endif

#if defined(__x86_64__)
#define QUORVEL_AVX2 1
#define QUORVEL_AVX2_FN __attribute__((target("avx2")))
#else
#define QUORVEL_AVX2 0
#endif

// Buffers only grow: a capture reuses the pages of the last one.
template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

bool has_avx2() {
#if QUORVEL_AVX2
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// --- resampling -----------------------------------------------------------------------------

// Weights are signed 16-bit with 14 fraction bits and sum to exactly 1. The horizontal pass
// keeps 6 fraction bits of its result in 16 bits (room for the cubic's overshoot, -40 to
// 300); the vertical pass rounds the 20 fraction bits away.
constexpr int kWeightBits = 14;
constexpr int kMidBits = 6;
constexpr int kMidShift = kWeightBits - kMidBits;
constexpr std::int32_t kMidRound = 1 << (kMidShift - 1);
constexpr int kOutShift = kWeightBits + kMidBits;
constexpr std::int32_t kOutRound = 1 << (kOutShift - 1);

double filter_value(Filter filter, double x) {
  x = std::fabs(x);
  if (filter == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  constexpr double a = -0.5;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

double filter_support(Filter filter) {
  return filter == Filter::Triangle ? 1.0 : 2.0;
}

// Weights of every output position along one axis, widened when shrinking so every input
// contributes: output i reads `taps` inputs from `starts[i]` with the weights at
// `weights[i * taps]`. Taps are a multiple of `align` (zero weights pad them) unless the
// input is shorter, and every window lies inside the input. Returns taps.
int plan_axis(std::uint32_t in, std::uint32_t out, Filter filter, int align,
              std::vector<std::int32_t>& starts, std::vector<std::int16_t>& weights) {
  const double scale = static_cast<double>(in) / out;
  const double filterscale = std::max(scale, 1.0);
  const double support = filter_support(filter) * filterscale;
  const int most = static_cast<int>(std::ceil(support)) * 2 + 1;
  const auto window = [&](std::uint32_t i, int& lo, int& n) {
    const double center = (i + 0.5) * scale;
    lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), static_cast<int>(in));
    n = std::min(std::max(hi - lo, 1), most);
  };
  int widest = 1;
  for (std::uint32_t i = 0; i < out; ++i) {
    int lo, n;
    window(i, lo, n);
    widest = std::max(widest, n);
  }
  const int taps =
      static_cast<int>(std::min<std::uint32_t>((widest + align - 1) / align * align, in));
  starts.resize(out);
  weights.assign(std::size_t{out} * taps, 0);
  std::vector<double> w(static_cast<std::size_t>(widest));
  for (std::uint32_t i = 0; i < out; ++i) {
    int lo, n;
    window(i, lo, n);
    const double center = (i + 0.5) * scale;
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      w[k] = filter_value(filter, (k + lo - center + 0.5) / filterscale);
      sum += w[k];
    }
    const int start = std::min(lo, static_cast<int>(in) - taps);
    std::int16_t* q = &weights[std::size_t{i} * taps + (lo - start)];
    if (sum == 0) {
      q[0] = 1 << kWeightBits;
    } else {
      // Rounded weights, the rounding's remainder given to the largest so they sum to 1.
      int total = 0, largest = 0;
      for (int k = 0; k < n; ++k) {
        q[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * (1 << kWeightBits)));
        total += q[k];
        if (q[k] > q[largest]) largest = k;
      }
      q[largest] = static_cast<std::int16_t>(q[largest] + (1 << kWeightBits) - total);
    }
    starts[i] = start;
  }
  return taps;
}

std::int16_t to_mid(std::int32_t sum) {
  const std::int32_t v = (sum + kMidRound) >> kMidShift;
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

std::uint8_t to_byte(std::int32_t sum) {
  return static_cast<std::uint8_t>(
      std::clamp<std::int32_t>((sum + kOutRound) >> kOutShift, 0, 255));
}

// One source row resampled along x: four 16-bit values a pixel.
void horizontal_portable(const std::uint8_t* src, std::int16_t* dst, std::uint32_t out_w, int taps,
                         const std::int32_t* starts, const std::int16_t* weights) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const std::uint8_t* p = src + std::size_t(starts[x]) * 4;
    const std::int16_t* w = weights + std::size_t(x) * taps;
    std::int32_t acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < taps; ++k)
      for (int c = 0; c < 4; ++c) acc[c] += p[4 * k + c] * w[k];
    for (int c = 0; c < 4; ++c) dst[4 * std::size_t(x) + c] = to_mid(acc[c]);
  }
}

// One output row from `n` resampled rows (`lines`), elements [from, len).
void vertical_portable(const std::int16_t* const* lines, const std::int16_t* w, int n,
                       std::uint8_t* dst, std::size_t from, std::size_t len) {
  constexpr std::size_t kBlock = 256;
  std::int32_t acc[kBlock];
  for (std::size_t i = from; i < len; i += kBlock) {
    const std::size_t m = std::min(kBlock, len - i);
    for (std::size_t j = 0; j < m; ++j) acc[j] = 0;
    for (int k = 0; k < n; ++k) {
      const std::int16_t* line = lines[k] + i;
      const std::int32_t weight = w[k];
      for (std::size_t j = 0; j < m; ++j) acc[j] += line[j] * weight;
    }
    for (std::size_t j = 0; j < m; ++j) dst[i + j] = to_byte(acc[j]);
  }
}

#if QUORVEL_AVX2
// The horizontal weights laid out for `horizontal_avx2`: per eight taps two vectors of
// pairs, (w0 w1 x4 | w4 w5 x4) and (w2 w3 x4 | w6 w7 x4).
void spread_weights(const std::int16_t* weights, std::size_t outputs, int taps,
                    std::vector<std::int16_t>& wide) {
  grow(wide, outputs * taps * 4);
  std::int16_t* out = wide.data();
  for (std::size_t i = 0; i < outputs * taps; i += 8, out += 32) {
    const std::int16_t* w = weights + i;
    for (int half = 0; half < 2; ++half)
      for (int lane = 0; lane < 2; ++lane)
        for (int j = 0; j < 4; ++j) {
          out[half * 16 + lane * 8 + 2 * j] = w[lane * 4 + half * 2];
          out[half * 16 + lane * 8 + 2 * j + 1] = w[lane * 4 + half * 2 + 1];
        }
  }
}

// Eight taps a step: 32 bytes hold eight pixels, four in each half; two byte shuffles pair
// up the channels of neighbouring taps as 16-bit values (r0 r1 g0 g1 ...), and one
// multiply-add of pairs each weighs them. Needs taps % 8 == 0.
template <int kGroups>  // 0: as many as `groups` says
__attribute__((target("avx2"), always_inline)) inline __m256i horizontal_sums(const std::uint8_t* p,
                                                                              const std::int16_t* w,
                                                                              int groups) {
  if constexpr (kGroups > 0) groups = kGroups;
  const __m256i near_pairs =
      _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0, -1, 4, -1, 1, -1,
                       5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  const __m256i far_pairs =
      _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, 8, -1, 12, -1,
                       9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  __m256i acc = _mm256_setzero_si256();
  for (int g = 0; g < groups; ++g, p += 32, w += 32) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, near_pairs), w0));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, far_pairs), w1));
  }
  return acc;  // four channel sums in each half
}

// Channel sums of outputs x and x + 1, (x | x + 1), rounded to the middle precision.
template <int kGroups>
__attribute__((target("avx2"), always_inline)) inline __m256i horizontal_pair(
    const std::uint8_t* src, std::uint32_t x, int taps, const std::int32_t* starts,
    const std::int16_t* wide) {
  const std::size_t step = std::size_t(taps) * 4;
  const __m256i a =
      horizontal_sums<kGroups>(src + std::size_t(starts[x]) * 4, wide + x * step, taps / 8);
  const __m256i b = horizontal_sums<kGroups>(src + std::size_t(starts[x + 1]) * 4,
                                             wide + (x + 1) * step, taps / 8);
  const __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                     _mm256_permute2x128_si256(a, b, 0x31));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(kMidRound)), kMidShift);
}

template <int kGroups>
QUORVEL_AVX2_FN void horizontal_avx2_n(const std::uint8_t* src, std::int16_t* dst,
                                       std::uint32_t out_w, int taps, const std::int32_t* starts,
                                       const std::int16_t* wide) {
  std::uint32_t x = 0;
  for (; x + 4 <= out_w; x += 4) {
    const __m256i packed =
        _mm256_packs_epi32(horizontal_pair<kGroups>(src, x, taps, starts, wide),
                           horizontal_pair<kGroups>(src, x + 2, taps, starts, wide));
    // (x, x+2 | x+1, x+3) back into order
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * std::size_t(x)),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  for (; x < out_w; ++x) {
    const __m256i a = horizontal_sums<kGroups>(src + std::size_t(starts[x]) * 4,
                                               wide + x * std::size_t(taps) * 4, taps / 8);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(kMidRound)), kMidShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * std::size_t(x)), _mm_packs_epi32(s, s));
  }
}

// Eight taps (the common case: the monitor scaling and the tooltip) unrolled.
void horizontal_avx2(const std::uint8_t* src, std::int16_t* dst, std::uint32_t out_w, int taps,
                     const std::int32_t* starts, const std::int16_t* wide) {
  if (taps == 8)
    horizontal_avx2_n<1>(src, dst, out_w, taps, starts, wide);
  else
    horizontal_avx2_n<0>(src, dst, out_w, taps, starts, wide);
}

// Two rows a step, 32 elements at a time: interleaved 16-bit pairs, one multiply-add each.
QUORVEL_AVX2_FN void vertical_avx2(const std::int16_t* const* lines, const std::int16_t* w, int n,
                                   std::uint8_t* dst, std::size_t len) {
  const __m256i round = _mm256_set1_epi32(kOutRound);
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < n; k += 2) {
      const bool two = k + 1 < n;
      const std::int16_t* la = lines[k] + i;
      const std::int16_t* lb = two ? lines[k + 1] + i : la;
      const std::uint32_t pair =
          std::uint16_t(w[k]) | std::uint32_t(std::uint16_t(two ? w[k + 1] : 0)) << 16;
      const __m256i c = _mm256_set1_epi32(static_cast<int>(pair));
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(la));
      const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lb));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(la + 16));
      const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lb + 16));
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, y0), c));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, y0), c));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi16(x1, y1), c));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi16(x1, y1), c));
    }
    a0 = _mm256_srai_epi32(_mm256_add_epi32(a0, round), kOutShift);
    a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, round), kOutShift);
    a2 = _mm256_srai_epi32(_mm256_add_epi32(a2, round), kOutShift);
    a3 = _mm256_srai_epi32(_mm256_add_epi32(a3, round), kOutShift);
    // the unpacks split each 128-bit half; packing undoes it, bytes need one cross-half swap
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(a0, a1), _mm256_packs_epi32(a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(bytes, 0xD8));
  }
  // Leaving the wide registers clean: the compiler's own clean-up is skipped on a tail
  // call, and the encoder's SSE code would run slower behind dirty upper halves.
  _mm256_zeroupper();
  vertical_portable(lines, w, n, dst, i, len);
}
#endif

// --- blur -----------------------------------------------------------------------------------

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

// --- colour conversion for the encoder ---------------------------------------------------

// libwebp's fixed point: 16 fraction bits for Y, 18 for U and V, whose inputs are sums of
// four samples.
constexpr int kYuvFix = 16;
constexpr std::int32_t kYOffset = (1 << (kYuvFix - 1)) + (16 << kYuvFix);
constexpr int kUvFix = kYuvFix + 2;
constexpr std::int32_t kUvOffset = (1 << (kUvFix - 1)) + (128 << kUvFix);

// libwebp's gamma for averaging U and V: samples to a 12-bit linear scale with gamma 0.8,
// and back through a 33-entry table, interpolated, to 4 x the sample scale.
constexpr int kLinearBits = 12;
constexpr int kTableBits = 7;  // fraction bits of the table's interpolation
constexpr int kTableSize = 1 << (kLinearBits - kTableBits);

struct GammaTables {
  std::uint16_t to_linear[256];
  std::int32_t to_gamma[kTableSize + 1];
  GammaTables() {
    constexpr double kGamma = 0.80;
    constexpr int kLinearMax = (1 << kLinearBits) - 1;
    for (int v = 0; v <= 255; ++v)
      to_linear[v] = static_cast<std::uint16_t>(std::pow(v / 255.0, kGamma) * kLinearMax + .5);
    const double scale = static_cast<double>(1 << kTableBits) / kLinearMax;
    for (int v = 0; v <= kTableSize; ++v)
      to_gamma[v] = static_cast<std::int32_t>(255.0 * std::pow(scale * v, 1.0 / kGamma) + .5);
  }
};

const GammaTables& gamma_tables() {
  static const GammaTables tables;
  return tables;
}

// A sum of four linear samples back to the gamma scale, times 4.
inline std::int32_t to_gamma(const GammaTables& t, std::int32_t sum) {
  const std::int32_t at = sum >> (kTableBits + 2);
  const std::int32_t x = sum & ((1 << (kTableBits + 2)) - 1);
  const std::int32_t y = t.to_gamma[at + 1] * x + t.to_gamma[at] * ((1 << (kTableBits + 2)) - x);
  return (y + (1 << (kTableBits - 1))) >> kTableBits;
}

inline std::uint8_t clip_uv(std::int32_t v) {
  v = (v + kUvOffset) >> kUvFix;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

struct Chroma {
  std::uint8_t u, v;
};

// U and V from the sums of four linear samples (times 4) of each colour.
inline Chroma chroma(const GammaTables& t, std::int32_t r, std::int32_t g, std::int32_t b) {
  r = to_gamma(t, r);
  g = to_gamma(t, g);
  b = to_gamma(t, b);
  return {clip_uv(-9719 * r - 19081 * g + 28800 * b), clip_uv(28800 * r - 24116 * g - 4684 * b)};
}

QUORVEL_HOT void y_row(const std::uint8_t* p, std::uint8_t* y, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i, p += 4)
    y[i] = static_cast<std::uint8_t>((16839 * p[0] + 33059 * p[1] + 6420 * p[2] + kYOffset) >>
                                     kYuvFix);
}

// U and V of the 2 x 2 blocks of rows `a` and `b` (the same row for an odd picture's last).
// Table look-ups do not vectorise well; but screens are mostly runs of one colour, so a
// block equal to the one before (the ignored bytes masked off) takes its U and V.
void uv_row(const GammaTables& t, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u,
            std::uint8_t* v, std::uint32_t width) {
  constexpr std::uint64_t kColours = 0x00ffffff'00ffffffull;
  const auto lin = [&](const std::uint8_t* p, int k) -> std::int32_t { return t.to_linear[p[k]]; };
  const std::uint32_t pairs = width / 2;
  std::uint64_t last_a = ~std::uint64_t{0}, last_b = last_a;
  Chroma last{};
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint8_t* p = a + 8 * std::size_t{i};
    const std::uint8_t* q = b + 8 * std::size_t{i};
    std::uint64_t pa, pb;
    std::memcpy(&pa, p, 8);
    std::memcpy(&pb, q, 8);
    pa &= kColours;
    pb &= kColours;
    if (pa != last_a || pb != last_b) {
      last_a = pa;
      last_b = pb;
      last = chroma(t, lin(p, 0) + lin(p, 4) + lin(q, 0) + lin(q, 4),
                    lin(p, 1) + lin(p, 5) + lin(q, 1) + lin(q, 5),
                    lin(p, 2) + lin(p, 6) + lin(q, 2) + lin(q, 6));
    }
    u[i] = last.u;
    v[i] = last.v;
  }
  if (width & 1) {  // the last column alone: its two samples count twice
    const std::uint8_t* p = a + 8 * std::size_t{pairs};
    const std::uint8_t* q = b + 8 * std::size_t{pairs};
    const Chroma c = chroma(t, (lin(p, 0) + lin(q, 0)) << 1, (lin(p, 1) + lin(q, 1)) << 1,
                            (lin(p, 2) + lin(q, 2)) << 1);
    u[pairs] = c.u;
    v[pairs] = c.v;
  }
}

}  // namespace

void resize(ImageView src, MutableImageView dst, Filter filter, ImageScratch& s) {
  if (src.width == dst.width && src.height == dst.height) {
    for (std::uint32_t y = 0; y < src.height; ++y)
      std::memcpy(dst.data + y * dst.stride, src.data + y * src.stride, std::size_t{src.width} * 4);
    return;
  }
  const int taps_x = plan_axis(src.width, dst.width, filter, 8, s.starts, s.weights);
  const int taps_y = plan_axis(src.height, dst.height, filter, 2, s.starts_y, s.weights_y);
  const bool avx2 = !s.portable && has_avx2();
#if QUORVEL_AVX2
  const bool wide_rows = avx2 && taps_x % 8 == 0;
  if (wide_rows) spread_weights(s.weights.data(), dst.width, taps_x, s.wide_weights);
#endif
  const std::size_t out_row = std::size_t{dst.width} * 4;
  // lines: a ring of `taps_y` horizontally resampled rows
  grow(s.lines, taps_y * out_row);
  std::int16_t* ring = s.lines.data();
  std::vector<const std::int16_t*> rows(static_cast<std::size_t>(taps_y));
  std::int64_t next = 0;  // next source row to resample horizontally
  for (std::uint32_t y = 0; y < dst.height; ++y) {
    const std::int32_t lo = s.starts_y[y];
    for (; next < lo + taps_y; ++next) {
      if (next < lo) continue;  // a row no later output needs
      std::int16_t* line = ring + (next % taps_y) * out_row;
      const std::uint8_t* from = src.data + next * src.stride;
#if QUORVEL_AVX2
      if (wide_rows) {
        horizontal_avx2(from, line, dst.width, taps_x, s.starts.data(), s.wide_weights.data());
        continue;
      }
#endif
      horizontal_portable(from, line, dst.width, taps_x, s.starts.data(), s.weights.data());
    }
    for (int k = 0; k < taps_y; ++k) rows[k] = ring + ((lo + k) % taps_y) * out_row;
    const std::int16_t* w = &s.weights_y[std::size_t{y} * taps_y];
    std::uint8_t* out = dst.data + y * dst.stride;
#if QUORVEL_AVX2
    if (avx2) {
      vertical_avx2(rows.data(), w, taps_y, out, out_row);
      continue;
    }
#endif
    vertical_portable(rows.data(), w, taps_y, out, 0, out_row);
  }
}

namespace {

// The blur at full size, its own sigma along each axis.
void blur_boxes(MutableImageView image, float sigma_x, float sigma_y, ImageScratch& s) {
  const float radius_x = box_radius(sigma_x, kPasses);
  const float radius_y = box_radius(sigma_y, kPasses);
  const std::size_t pad = static_cast<std::size_t>(std::max(radius_x, radius_y)) + 2;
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
    const float* result = box_passes(a, b, image.height, pad, radius_y);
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
    const float* result = box_passes(a, b, image.width, pad, radius_x);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t x = 0; x < image.width; ++x)
        std::memcpy(row_buf + x * 4, result + x * kLane + r * 4, 4 * sizeof(float));
      narrow_row(row_buf, image.data + (y0 + r) * image.stride, row_floats);
    }
  }
}

}  // namespace

void blur(MutableImageView image, float sigma, ImageScratch& s) {
  if (image.width == 0 || image.height == 0 || !(sigma > 0)) return;
  // Reduced by `factor`, the blur keeps about 3 of the small picture's pixels per sigma.
  const std::uint32_t factor = static_cast<std::uint32_t>(sigma / 3.0f);
  if (factor < 2) {
    blur_boxes(image, sigma, sigma, s);
    return;
  }
  const auto reduced_side = [&](std::uint32_t side) {
    return std::max<std::uint32_t>(1, (side + factor / 2) / factor);
  };
  Picture& small = s.reduced;
  small.reshape(reduced_side(image.width), reduced_side(image.height));
  // The triangle filter down, and the bilinear one up, each add (scale^2) / 6 of variance
  // along an axis they scale; the small picture's blur brings the rest.
  const auto small_sigma = [&](std::uint32_t side, std::uint32_t reduced) {
    const float scale = static_cast<float>(side) / static_cast<float>(reduced);
    const float added = side == reduced ? 0.0f : scale * scale / 3.0f;
    return std::sqrt(std::max(sigma * sigma - added, 0.0f)) / scale;
  };
  resize(image, small.view(), Filter::Triangle, s);
  blur_boxes(small.view(), small_sigma(image.width, small.width),
             small_sigma(image.height, small.height), s);
  resize(small.view(), image, Filter::Triangle, s);
}

void to_yuv420(ImageView src, YuvPicture& dst) {
  dst.width = src.width;
  dst.height = src.height;
  const std::size_t uv_w = dst.uv_width();
  dst.y.resize(std::size_t{src.width} * src.height);
  dst.u.resize(uv_w * dst.uv_height());
  dst.v.resize(uv_w * dst.uv_height());
  const GammaTables& t = gamma_tables();
  for (std::uint32_t row = 0; row < src.height; row += 2) {
    const std::uint8_t* a = src.data + row * src.stride;
    const std::uint8_t* b = row + 1 < src.height ? a + src.stride : a;
    y_row(a, &dst.y[std::size_t{row} * src.width], src.width);
    if (b != a) y_row(b, &dst.y[std::size_t{row + 1} * src.width], src.width);
    uv_row(t, a, b, &dst.u[row / 2 * uv_w], &dst.v[row / 2 * uv_w], src.width);
  }
}

}  // namespace quorvel::capture
