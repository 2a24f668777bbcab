#include "capture/screen.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cmath>
#include <cstring>
#include <random>

#include "capture/platform_source.hpp"

namespace quorvel::capture {
namespace {

MonitorFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                   std::uint8_t b) {
  MonitorFrame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
    f.rgba[i] = r;
    f.rgba[i + 1] = g;
    f.rgba[i + 2] = b;
    f.rgba[i + 3] = 255;
  }
  return f;
}

Size webp_size(const std::vector<std::uint8_t>& data) {
  int w = 0, h = 0;
  EXPECT_TRUE(WebPGetInfo(data.data(), data.size(), &w, &h));
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

class FixedSource final : public ScreenSource {
 public:
  explicit FixedSource(std::vector<MonitorFrame> frames) : frames_(std::move(frames)) {}
  std::expected<void, CaptureError> capture_frames(bool all,
                                                   std::vector<MonitorFrame>& out) override {
    out.assign(frames_.begin(), all ? frames_.end() : frames_.begin() + 1);
    return {};
  }
  void release_memory() override { ++released; }
  int released = 0;

 private:
  std::vector<MonitorFrame> frames_;
};

std::array<std::uint8_t, 3> pixel(ImageView v, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = v.data + y * v.stride + x * 4;
  return {p[0], p[1], p[2]};
}

TEST(CaptureSizes, MonitorsAreCutToTheMaxEdgeThenJoinedWithinTheWebpLimit) {
  EXPECT_EQ(target_sizes(std::vector<Size>{{2560, 1440}}, 1920), (std::vector<Size>{{1920, 1080}}));
  EXPECT_EQ(target_sizes(std::vector<Size>{{1000, 50}}, 1920), (std::vector<Size>{{1000, 50}}));
  // portrait: the height is the longer side; 1200 * 1920 / 2001 = 1151.4
  EXPECT_EQ(target_sizes(std::vector<Size>{{1200, 2001}}, 1920), (std::vector<Size>{{1151, 1920}}));
  // eleven 1920-wide monitors: 21 120 wide, every side times 16383 / 21120, floored
  const std::vector<Size> eleven(11, Size{1920, 1080});
  for (Size s : target_sizes(eleven, 1920)) EXPECT_EQ(s, (Size{1489, 837}));
}

TEST(CaptureSizes, DerivedImagesFollowTheHeightAndAreNeverEnlarged) {
  EXPECT_EQ(size_for_height({1920, 1080}, 300), (Size{533, 300}));
  EXPECT_EQ(size_for_height({533, 300}, 100), (Size{178, 100}));  // 177.67 rounds up
  EXPECT_EQ(size_for_height({1000, 50}, 300), (Size{1000, 50}));
  EXPECT_EQ(size_for_height({3, 1000}, 100), (Size{1, 100}));  // at least one pixel
}

TEST(CaptureBlur, SigmaIsHeightOverNinetyWithinFourToThirtyTwo) {
  EXPECT_FLOAT_EQ(blur_sigma(1080), 12.0f);
  EXPECT_FLOAT_EQ(blur_sigma(200), 4.0f);
  EXPECT_FLOAT_EQ(blur_sigma(5000), 32.0f);
}

TEST(CaptureBlur, SpreadsABandWithTheAskedStandardDeviation) {
  // A bright band 21 pixels wide across the picture (variance (21^2 - 1) / 12 across it),
  // once upright and once lying: the spread across the band after the blur tells sigma.
  const int n = 401, c = 200, half = 10;
  const double band_variance = (21.0 * 21.0 - 1.0) / 12.0;
  for (float sigma : {4.0f, 12.0f, 32.0f}) {
    for (bool upright : {true, false}) {
      Picture p;
      p.reshape(n, n);
      std::fill(p.pixels.begin(), p.pixels.end(), 0);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          if (std::abs((upright ? x : y) - c) <= half) p.pixels[(y * n + x) * 4] = 255;
      ImageScratch scratch;
      blur(p.view(), sigma, scratch);
      double sum = 0, variance = 0;
      for (int i = 0; i < n; ++i) {
        const int at = upright ? (c * n + i) : (i * n + c);  // across the band, in its middle
        const double v = p.pixels[at * 4];
        sum += v;
        variance += v * (i - c) * (i - c);
      }
      EXPECT_NEAR(std::sqrt(variance / sum - band_variance), sigma, sigma * 0.03)
          << sigma << (upright ? " across" : " down");
      EXPECT_NEAR(sum, 21 * 255.0, 21 * 255.0 * 0.01) << "the blur keeps the brightness";
    }
  }
}

TEST(CaptureResize, KeepsColoursAndPositions) {
  // a horizontal ramp: after scaling, each output pixel shows the ramp at its own position
  Picture ramp;
  ramp.reshape(256, 8);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint8_t* p = &ramp.pixels[(y * 256 + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = 77;
      p[2] = 255 - static_cast<std::uint8_t>(x);
    }
  for (Filter f : {Filter::CatmullRom, Filter::Triangle}) {
    Picture out;
    out.reshape(64, 3);
    ImageScratch scratch;
    resize(ramp.view(), out.view(), f, scratch);
    for (std::uint32_t x = 2; x < 62; ++x) {
      const auto px = pixel(out.view(), x, 1);
      EXPECT_NEAR(px[0], x * 4 + 1.5, 1.0) << x;
      EXPECT_EQ(px[1], 77);
      EXPECT_NEAR(px[2], 255 - (x * 4 + 1.5), 1.0) << x;
    }
  }
}

TEST(CaptureQuality, LadderStartsAtTheConfiguredQualityAndTakesOnlyLowerSteps) {
  EXPECT_EQ(quality_ladder(70), (std::vector<int>{70, 50, 35, 20}));
  EXPECT_EQ(quality_ladder(40), (std::vector<int>{40, 35, 20}));
  EXPECT_EQ(quality_ladder(20), (std::vector<int>{20}));
  EXPECT_EQ(quality_ladder(120), (std::vector<int>{100, 50, 35, 20}));
}

Picture noise(std::uint32_t w, std::uint32_t h) {
  Picture p;
  p.reshape(w, h);
  std::mt19937 rng(7);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(rng());
  return p;
}

TEST(CaptureEncoding, WalksTheLadderThenShrinksUntilTheBudgetIsMet) {
  Picture pic = noise(64, 64);
  Picture shrunk;
  ImageScratch scratch;
  std::vector<EncodeAttempt> trace;
  const std::size_t budget = 1200;
  auto out =
      encode_within_budget(pic.view(), quality_ladder(70), budget, {}, shrunk, scratch, &trace);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_LE(out->size(), budget);
  ASSERT_GE(trace.size(), 5u);
  const std::vector<int> first{trace[0].quality, trace[1].quality, trace[2].quality,
                               trace[3].quality};
  EXPECT_EQ(first, (std::vector<int>{70, 50, 35, 20}));
  std::uint32_t side = 64;
  for (std::size_t i = 4; i < trace.size(); ++i) {
    side = (side * 3 + 2) / 4;  // 48, 36, 27, 20, ...
    EXPECT_EQ(trace[i].quality, 20);
    EXPECT_EQ(trace[i].width, side);
    EXPECT_EQ(trace[i].height, side);
  }
  for (std::size_t i = 0; i + 1 < trace.size(); ++i) EXPECT_GT(trace[i].bytes, budget);
  EXPECT_EQ(webp_size(*out), (Size{side, side}));
}

TEST(CaptureEncoding, GivesUpAfterEightShrinkSteps) {
  Picture pic = noise(64, 64);
  Picture shrunk;
  ImageScratch scratch;
  std::vector<EncodeAttempt> trace;
  auto out = encode_within_budget(pic.view(), quality_ladder(70), 10, {}, shrunk, scratch, &trace);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CaptureError::encoding("image does not fit the 10-byte upload limit"));
  EXPECT_EQ(trace.size(), 4u + 8u);
  EXPECT_EQ(trace.back().width, 6u);  // 48 36 27 20 15 11 8 6
}

TEST(CaptureEncoding, WritesLossyVp8InTheSimpleRiffContainer) {
  Picture pic = noise(40, 30);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_webp(pic.view(), 70, {}, out));
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(std::memcmp(out.data(), "RIFF", 4), 0);
  const std::uint32_t riff_size = out[4] | out[5] << 8 | out[6] << 16 | out[7] << 24;
  EXPECT_EQ(riff_size + 8, out.size());
  EXPECT_EQ(std::memcmp(out.data() + 8, "WEBP", 4), 0);
  EXPECT_EQ(std::memcmp(out.data() + 12, "VP8 ", 4), 0);  // no VP8X, no alpha, no metadata
  const std::uint32_t chunk = out[16] | out[17] << 8 | out[18] << 16 | out[19] << 24;
  EXPECT_EQ(20 + chunk + (chunk & 1), out.size()) << "one chunk only";
  EXPECT_EQ(webp_size(out), (Size{40, 30}));
}

TEST(CaptureEncoding, RefusesSidesOutsideTheWebpLimits) {
  Picture pic = noise(4, 4);
  std::vector<std::uint8_t> out;
  ImageView wide{pic.pixels.data(), 16'384, 1, 0};
  auto r = encode_webp(wide, 70, {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CaptureError::encoding("16384x1 is outside the WebP size limits"));
  EXPECT_TRUE(out.empty());
}

// Blocks of three kinds in turn: grain from none to heavy over gentle gradients, stripes of
// ink at several angles and pitches, and smooth rings. How the quantiser segments split the
// grain, and how much coarser the busy blocks are quantised, shows in the bytes; so do the
// intra modes each method picks for the stripes and the rings.
Picture mixed_blocks() {
  constexpr std::uint32_t w = 320, h = 192;
  Picture p;
  p.reshape(w, h);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t block = (y / 16) * (w / 16) + x / 16;
      int r, g, b;
      if (block % 3 == 0) {
        const int amplitude = int(block * 37 % 61);
        const int grain = amplitude ? int(rng() % (2 * amplitude + 1)) - amplitude : 0;
        r = 90 + int(x) / 4 + grain;
        g = 120 + grain;
        b = 150 - int(y) / 4 + grain;
      } else if (block % 3 == 1) {
        const int dx = int(block % 5) + 1, dy = int(block % 7) - 3, pitch = int(block % 4) + 3;
        const bool ink = ((int(x) * dx + int(y) * dy + 1000) / pitch) % 3 == 0;
        r = ink ? 30 : 235;
        g = ink ? 40 : 230;
        b = ink ? 60 : 220;
      } else {
        const double cx = double(x % 64) - 32, cy = double(y % 48) - 24;
        const int v = int(std::sqrt(cx * cx + cy * cy) * 3);
        r = 60 + v;
        g = 100 + v / 2;
        b = 200 - v;
      }
      std::uint8_t* px = &p.pixels[(std::size_t{y} * w + x) * 4];
      px[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      px[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      px[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
      px[3] = 255;
    }
  return p;
}

TEST(CaptureEncoding, ThePlansSettingsKeepTheirMeasuredSizes) {
  // The plan was chosen by measuring against the Pillow pipeline; these are the sizes its
  // settings give on one fixture, so changing them shows here (and calls for measuring
  // again). libwebp gives the same bytes for the same settings; the tolerance is for a
  // rebuilt libwebp, and smaller than what a step of 10 in noise shaping, one segment more or
  // less, or the next method moves any row (0.12 % at the least: the thumb in 3 segments).
  const Picture pic = mixed_blocks();
  const EncoderPlan plan;
  const struct {
    const char* picture;
    EncoderSettings settings;
    std::size_t bytes;
  } rows[] = {
      {"original", plan.screen.original, 17846},
      {"tooltip", plan.screen.tooltip, 17846},
      {"thumb", plan.screen.thumb, 17792},
      {"blurred original", plan.blurred.original, 19720},
      {"blurred tooltip", plan.blurred.tooltip, 16500},
      {"blurred thumb", plan.blurred.thumb, 16256},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_webp(pic.view(), 70, row.settings, out));
    EXPECT_NEAR(double(out.size()), double(row.bytes), row.bytes * 0.0005) << row.picture;
  }
}

TEST(CapturePipeline, EachPictureIsEncodedWithItsOwnSettings) {
  const Picture pic = mixed_blocks();
  const std::vector<MonitorFrame> frames{{pic.width, pic.height, pic.pixels}};
  const EncoderPlan plan;
  CapturePipeline pipeline(nullptr, {}, plan);
  for (bool blur : {false, true}) {
    auto images = pipeline.process(frames, blur);
    ASSERT_TRUE(images) << images.error().message();
    const CaptureEncoders& expected = blur ? plan.blurred : plan.screen;
    const auto alone = [](ImageView v, const EncoderSettings& e) {
      std::vector<std::uint8_t> out;
      EXPECT_TRUE(encode_webp(v, 70, e, out));
      return out;
    };
    EXPECT_EQ(images->original, alone(pipeline.original_picture(), expected.original)) << blur;
    EXPECT_EQ(images->tooltip, alone(pipeline.tooltip_picture(), expected.tooltip)) << blur;
    EXPECT_EQ(images->thumb, alone(pipeline.thumb_picture(), expected.thumb)) << blur;
  }
  pipeline.release_memory();  // a pipeline given frames rather than a source releases too
  EXPECT_EQ(pipeline.original_picture().data, nullptr);
}

TEST(CapturePipeline, OneMonitorGivesTheThreeSizes) {
  CapturePipeline pipeline(std::make_unique<FixedSource>(
      std::vector<MonitorFrame>{solid(2560, 1440, 200, 40, 10), solid(800, 600, 1, 2, 3)}));
  auto images = pipeline.capture(false, false);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(images->monitor_count, 1u);
  EXPECT_EQ(images->content_type, "image/webp");
  EXPECT_EQ(webp_size(images->original), (Size{1920, 1080}));
  EXPECT_EQ(webp_size(images->tooltip), (Size{533, 300}));
  EXPECT_EQ(webp_size(images->thumb), (Size{178, 100}));
  EXPECT_EQ(pixel(pipeline.original_picture(), 960, 540),
            (std::array<std::uint8_t, 3>{200, 40, 10}));
}

TEST(CapturePipeline, ReleasedMemoryIsMadeAgainForTheSameImages) {
  auto owned = std::make_unique<FixedSource>(
      std::vector<MonitorFrame>{solid(1280, 800, 30, 60, 90), solid(640, 480, 1, 2, 3)});
  const FixedSource& source = *owned;
  CapturePipeline pipeline(std::move(owned));
  auto first = pipeline.capture(true, true);
  ASSERT_TRUE(first) << first.error().message();

  pipeline.release_memory();
  EXPECT_EQ(source.released, 1);
  EXPECT_EQ(pipeline.original_picture().data, nullptr);
  EXPECT_EQ(pipeline.thumb_picture().data, nullptr);

  auto again = pipeline.capture(true, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->original, first->original);
  EXPECT_EQ(again->tooltip, first->tooltip);
  EXPECT_EQ(again->thumb, first->thumb);
}

TEST(CapturePipeline, MonitorsAreJoinedLeftToRightOnBlack) {
  CapturePipeline pipeline(std::make_unique<FixedSource>(
      std::vector<MonitorFrame>{solid(1920, 1080, 250, 0, 0), solid(1280, 1024, 0, 250, 0)}));
  auto images = pipeline.capture(true, false);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(images->monitor_count, 2u);
  EXPECT_EQ(webp_size(images->original), (Size{3200, 1080}));
  const ImageView pic = pipeline.original_picture();
  using Rgb = std::array<std::uint8_t, 3>;
  EXPECT_EQ(pixel(pic, 0, 1079), (Rgb{250, 0, 0}));
  EXPECT_EQ(pixel(pic, 1919, 0), (Rgb{250, 0, 0}));
  EXPECT_EQ(pixel(pic, 1920, 0), (Rgb{0, 250, 0}));
  EXPECT_EQ(pixel(pic, 3199, 1023), (Rgb{0, 250, 0}));
  for (std::uint32_t y : {1024u, 1050u, 1079u})
    for (std::uint32_t x : {1920u, 2500u, 3199u}) EXPECT_EQ(pixel(pic, x, y), (Rgb{0, 0, 0}));
}

TEST(CapturePipeline, SmallPicturesAreNotEnlargedAndBlurKeepsSizes) {
  CapturePipeline pipeline(
      std::make_unique<FixedSource>(std::vector<MonitorFrame>{solid(1000, 50, 9, 9, 9)}));
  auto images = pipeline.capture(false, true);
  ASSERT_TRUE(images) << images.error().message();
  for (const auto* img : {&images->original, &images->tooltip, &images->thumb})
    EXPECT_EQ(webp_size(*img), (Size{1000, 50}));
}

TEST(CapturePipeline, BadFramesAndOptionsAreEncodingErrors) {
  struct Case {
    std::vector<MonitorFrame> frames;
    CaptureOptions options;
    CaptureError error;
  };
  MonitorFrame short_frame = solid(4, 2, 0, 0, 0);
  short_frame.rgba.resize(31);
  const std::vector<Case> cases{
      {{}, {}, CaptureError::no_monitors()},
      {{solid(4, 2, 0, 0, 0)},
       {.max_edge = 0},
       CaptureError::encoding("image options must be positive")},
      {{solid(4, 2, 0, 0, 0)},
       {.thumb_height = 0},
       CaptureError::encoding("image options must be positive")},
      {{MonitorFrame{0, 5, {}}}, {}, CaptureError::encoding("empty frame")},
      {{solid(4, 2, 0, 0, 0), short_frame},
       {},
       CaptureError::encoding("frame 4x2 has 31 bytes, expected 32")},
  };
  for (const Case& c : cases) {
    CapturePipeline pipeline(std::make_unique<FixedSource>(c.frames), c.options);
    auto r = pipeline.process(c.frames, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CaptureErrors, SystemTextsAreSortedByTheirWordsOfRefusal) {
  EXPECT_EQ(classify_system_error("capture monitor", "Operation NOT PERMITTED by policy"),
            CaptureError::permission_denied("capture monitor: screen capture was refused"));
  EXPECT_EQ(classify_system_error("list monitors",
                                  "X error: BadAccess (attempt to access private resource denied)"),
            CaptureError::permission_denied("list monitors: screen capture was refused"));
  EXPECT_EQ(
      classify_system_error("capture monitor", "X error: BadMatch (invalid parameter attributes)"),
      CaptureError::os("capture monitor failed"));
}

TEST(CaptureSession, WaylandAndMissingDisplaysAnswerWithTheReason) {
  struct Case {
    SessionEnvironment env;
    const char* reason;
  };
  for (const Case& c :
       {Case{{":0", "wayland-0", ""}, kWaylandUnsupported},
        Case{{"", "", "wayland"}, kWaylandUnsupported}, Case{{"", "", "x11"}, kNoDisplay}}) {
    std::vector<MonitorFrame> frames;
    auto r = make_screen_source(c.env)->capture_frames(true, frames);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CaptureError::os(c.reason));
  }
}

}  // namespace
}  // namespace quorvel::capture
