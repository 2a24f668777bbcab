#include "capture/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include <webp/encode.h>

namespace quorvel::capture {
namespace {

// A picture like a desktop: flat panels, thin lines, a noisy photo-like area and fine
// text-like stripes, so both the smooth and the sharp parts of a filter are exercised.
Picture desktop(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  Picture p;
  p.reshape(w, h);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = 40;
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                  auto colour) {
    for (std::uint32_t y = y0; y < std::min(y1, h); ++y)
      for (std::uint32_t x = x0; x < std::min(x1, w); ++x)
        for (int c = 0; c < 3; ++c) p.pixels[(std::size_t{y} * w + x) * 4 + c] = colour(x, y, c);
  };
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t x0 = rng() % w, y0 = rng() % h;
    const int r = byte(rng), g = byte(rng), b = byte(rng);
    fill(x0, y0, x0 + 1 + rng() % (w / 2), y0 + 1 + rng() % (h / 2), [&](auto, auto, int c) {
      return c == 0 ? r : c == 1 ? g : b;
    });
  }
  fill(0, h / 2, w / 3, h, [&](auto, auto, int) { return byte(rng); });
  fill(w / 2, 0, w, h / 3, [](auto x, auto y, int) { return (x / 2 + y / 3) % 2 ? 255 : 0; });
  fill(0, h / 4, w, h / 4 + 1, [](auto, auto, int) { return 255; });
  return p;
}

// Catmull-Rom and triangle resampling in double precision: the exact filter the
// fixed-point resampler approximates.
double kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1 ? 1 - x : 0;
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

std::vector<std::vector<std::pair<int, double>>> exact_weights(std::uint32_t in, std::uint32_t out,
                                                               Filter f) {
  const double scale = double(in) / out, widen = std::max(scale, 1.0);
  const double support = (f == Filter::Triangle ? 1.0 : 2.0) * widen;
  std::vector<std::vector<std::pair<int, double>>> all(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    double sum = 0;
    for (int j = std::max(0, int(std::floor(center - support)));
         j < std::min(int(in), int(std::ceil(center + support)) + 1); ++j) {
      const double w = kernel(f, (j + 0.5 - center) / widen);
      if (w != 0) all[i].push_back({j, w});
      sum += w;
    }
    for (auto& [j, w] : all[i]) w /= sum;
  }
  return all;
}

Picture exact_resize(const Picture& src, std::uint32_t w, std::uint32_t h, Filter f) {
  const auto wx = exact_weights(src.width, w, f), wy = exact_weights(src.height, h, f);
  std::vector<double> mid(std::size_t{w} * src.height * 4);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (auto [j, wt] : wx[x])
        for (int c = 0; c < 4; ++c)
          mid[(std::size_t{y} * w + x) * 4 + c] +=
              wt * src.pixels[(std::size_t{y} * src.width + j) * 4 + c];
  Picture out;
  out.reshape(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::size_t i = 0; i < std::size_t{w} * 4; ++i) {
      double v = 0;
      for (auto [j, wt] : wy[y]) v += wt * mid[std::size_t(j) * w * 4 + i];
      out.pixels[std::size_t{y} * w * 4 + i] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  return out;
}

// A sampled Gaussian out to 4 sigma, edges extended, in double precision.
Picture exact_gaussian(const Picture& src, double sigma) {
  const int r = static_cast<int>(std::ceil(4 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& v : k) v /= sum;
  const int w = int(src.width), h = int(src.height);
  std::vector<double> a(src.pixels.begin(), src.pixels.end()), b(a.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (int i = -r; i <= r; ++i)
          v += k[i + r] * a[(y * w + std::clamp(x + i, 0, w - 1)) * 4 + c];
        b[(y * w + x) * 4 + c] = v;
      }
  Picture out;
  out.reshape(src.width, src.height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (int i = -r; i <= r; ++i)
          v += k[i + r] * b[(std::clamp(y + i, 0, h - 1) * w + x) * 4 + c];
        out.pixels[(y * w + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

struct Difference {
  int most = 0;
  double mean = 0;
};

// Colour channels only (the fourth byte of a pixel is never read), leaving out a band of
// `border` pixels along the edges.
Difference compare(const Picture& a, const Picture& b, std::uint32_t border = 0) {
  Difference d;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const std::size_t x = i / 4 % a.width, y = i / 4 / a.width;
    if (i % 4 == 3 || x < border || y < border || x + border >= a.width || y + border >= a.height)
      continue;
    const int diff = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    d.most = std::max(d.most, diff);
    d.mean += diff;
    ++n;
  }
  d.mean /= double(n);
  return d;
}

struct ResizeCase {
  std::uint32_t in_w, in_h, out_w, out_h;
  Filter filter;
};

const ResizeCase kResizeCases[] = {
    {640, 360, 480, 270, Filter::CatmullRom},  // a 2560 x 1440 monitor's ratio
    {768, 432, 384, 216, Filter::CatmullRom},  // 4K to 1080p: exactly half
    {97, 61, 211, 130, Filter::CatmullRom},    // enlarged
    {640, 360, 178, 100, Filter::Triangle},    // the thumb from a picture
    {533, 300, 400, 225, Filter::Triangle},    // a shrink step
    {120, 90, 480, 360, Filter::Triangle},     // a blur's way back up
    {1000, 50, 333, 17, Filter::Triangle},
    {7, 5, 3, 2, Filter::CatmullRom},  // narrower than a vector step
    {3, 40, 9, 13, Filter::Triangle},
};

TEST(CaptureResample, FixedPointStaysWithinOneLevelOfTheExactFilter) {
  for (const ResizeCase& c : kResizeCases) {
    const Picture src = desktop(c.in_w, c.in_h, c.in_w * 7 + c.in_h);
    Picture out;
    out.reshape(c.out_w, c.out_h);
    ImageScratch scratch;
    resize(src.view(), out.view(), c.filter, scratch);
    const Difference d = compare(out, exact_resize(src, c.out_w, c.out_h, c.filter));
    EXPECT_LE(d.most, 1) << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
  }
}

TEST(CaptureResample, VectorAndPortableLoopsGiveTheSameBytes) {
  for (const ResizeCase& c : kResizeCases) {
    const Picture src = desktop(c.in_w, c.in_h, c.in_w + c.in_h);
    Picture vector_out, portable_out;
    vector_out.reshape(c.out_w, c.out_h);
    portable_out.reshape(c.out_w, c.out_h);
    ImageScratch vector_scratch, portable_scratch;
    portable_scratch.portable = true;
    resize(src.view(), vector_out.view(), c.filter, vector_scratch);
    resize(src.view(), portable_out.view(), c.filter, portable_scratch);
    EXPECT_EQ(vector_out.pixels, portable_out.pixels)
        << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
  }
  // the reduced blur resamples twice
  Picture vector_blur = desktop(500, 300, 5), portable_blur = vector_blur;
  ImageScratch vector_scratch, portable_scratch;
  portable_scratch.portable = true;
  blur(vector_blur.view(), 12.0f, vector_scratch);
  blur(portable_blur.view(), 12.0f, portable_scratch);
  EXPECT_EQ(vector_blur.pixels, portable_blur.pixels);
}

TEST(CaptureBlur, MatchesAnExactGaussianClosely) {
  // Sigma 4 blurs the full picture; 6, 12 and 32 the picture reduced by 2, 4 and 10. Blurs
  // extend the edges differently (once, or at every box pass), so a band of 3 sigma along
  // the edges is left out.
  struct Case {
    float sigma;
    std::uint32_t w, h;
  };
  for (const Case c :
       {Case{4, 200, 150}, Case{6, 300, 200}, Case{12, 480, 270}, Case{32, 400, 300}}) {
    Picture blurred = desktop(c.w, c.h, 11);
    const Picture exact = exact_gaussian(blurred, c.sigma);
    ImageScratch scratch;
    blur(blurred.view(), c.sigma, scratch);
    const Difference d = compare(blurred, exact, static_cast<std::uint32_t>(3 * c.sigma));
    // (three box passes on the full picture come to the same figures: at most 4 levels
    // off, 0.35 to 0.67 on average)
    EXPECT_LE(d.most, 4) << "sigma " << c.sigma;
    EXPECT_LE(d.mean, 0.7) << "sigma " << c.sigma;
  }
}

TEST(CaptureYuv, GivesExactlyWhatLibwebpsOwnImportGives) {
  // Odd sides take the last column or row alone; the noise reaches every table entry.
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 1}, Case{1, 4}, Case{17, 9}, Case{64, 33},
                       Case{333, 18}, Case{640, 360}}) {
    for (bool noise : {false, true}) {
      if (!noise && (c.w < 8 || c.h < 8)) continue;  // too small for a desktop
      Picture src;
      if (!noise) {
        src = desktop(c.w, c.h, c.w * 3 + c.h);
      } else {
        src.reshape(c.w, c.h);
        std::mt19937 rng(c.w + c.h);
        for (auto& b : src.pixels) b = static_cast<std::uint8_t>(rng());
      }
      YuvPicture ours;
      to_yuv420(src.view(), ours);

      WebPPicture theirs;
      ASSERT_TRUE(WebPPictureInit(&theirs));
      theirs.width = static_cast<int>(c.w);
      theirs.height = static_cast<int>(c.h);
      theirs.use_argb = 0;
      ASSERT_TRUE(WebPPictureImportRGBX(&theirs, src.pixels.data(), static_cast<int>(c.w * 4)));
      const auto plane = [](const std::uint8_t* p, int stride, std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> v;
        for (std::uint32_t y = 0; y < h; ++y) v.insert(v.end(), p + y * stride, p + y * stride + w);
        return v;
      };
      const std::uint32_t uv_w = (c.w + 1) / 2, uv_h = (c.h + 1) / 2;
      EXPECT_EQ(ours.y, plane(theirs.y, theirs.y_stride, c.w, c.h)) << c.w << "x" << c.h;
      EXPECT_EQ(ours.u, plane(theirs.u, theirs.uv_stride, uv_w, uv_h)) << c.w << "x" << c.h;
      EXPECT_EQ(ours.v, plane(theirs.v, theirs.uv_stride, uv_w, uv_h)) << c.w << "x" << c.h;
      WebPPictureFree(&theirs);
    }
  }
}

}  // namespace
}  // namespace quorvel::capture
