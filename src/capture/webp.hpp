#pragma once
// Lossy WebP encoding: one picture at one quality, and the walk that keeps an image within
// its byte budget.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "capture/capture_error.hpp"
#include "capture/image.hpp"

namespace quorvel::capture {

inline constexpr std::uint32_t kMaxWebpSide = 16'383;

// libwebp's settings besides the quality, for one picture. The defaults are libwebp's own
// (what other encoders of these pictures use) except the method.
struct EncoderSettings {
  int method = 2;            // 0 (fastest) .. 6 (smallest)
  int sns_strength = 50;     // 0..100: coarser quantising where busy detail hides it
  int segments = 4;          // 1..4 quantiser segments the picture is split into
  int filter_strength = 60;  // 0..100: the decoder's deblocking
  bool multithread = false;  // libwebp's own second thread
};

// The settings of the three pictures of a capture.
struct CaptureEncoders {
  EncoderSettings original;
  EncoderSettings tooltip;
  EncoderSettings thumb;
};

// The pipeline's settings, for screens as captured and for blurred ones, chosen by
// measuring against the Pillow pipeline (`scripts/bench capture`; docs/benchmarks.md's capture
// table has the figures and what else was tried). Method 2 costs 0.4 x method 4's time for
// 3-8 % more bytes; stronger spatial noise shaping takes most of that back on screens. A
// blurred picture is smooth: two segments suit it better, and method 1 (whether a
// macroblock is predicted whole or in 4 x 4 blocks decided from the picture's own variance,
// not tried both ways) raises the lowest SSIM against the screens from 0.9977 to 0.9994 x
// Pillow's, in three quarters of method 2's time, for bytes within 1.025 x Pillow's. That
// time pays for Pillow's method 4 on a blurred capture's tooltip and method 6 on its thumb,
// which make them 3-10 % smaller. The screen's thumb keeps libwebp's defaults, which gave it
// the fewest bytes at method 2.
struct EncoderPlan {
  CaptureEncoders screen{
      .original = {.sns_strength = 80},
      .tooltip = {.sns_strength = 80},
      .thumb = {},
  };
  CaptureEncoders blurred{
      .original = {.method = 1, .sns_strength = 35, .segments = 2},
      .tooltip = {.method = 4},
      .thumb = {.method = 6},
  };
};

// The qualities tried in turn: the configured one (at most 100), then each of 50, 35 and
// 20 strictly below it.
std::vector<int> quality_ladder(std::uint32_t quality);

// One lossy WebP (VP8 in the simple RIFF container: no VP8X, alpha or metadata) of the
// picture's R, G and B, converted into `yuv` on the way. Appends nothing on failure.
std::expected<void, CaptureError> encode_webp(ImageView picture, int quality,
                                              const EncoderSettings& settings, YuvPicture& yuv,
                                              std::vector<std::uint8_t>& out);
// The same with memory of its own.
std::expected<void, CaptureError> encode_webp(ImageView picture, int quality,
                                              const EncoderSettings& settings,
                                              std::vector<std::uint8_t>& out);

struct EncodeAttempt {
  std::uint32_t width;
  std::uint32_t height;
  int quality;
  std::size_t bytes;
  bool operator==(const EncodeAttempt&) const = default;
};

// Encodes at each quality of the ladder until the result fits `budget`, then shrinks the
// picture to 75 % per step (at most 8 steps, triangle filter) at the last quality. Every
// encoding tried is appended to `trace` when given. The picture is converted for the
// encoder once per size, into `scratch.yuv`.
std::expected<std::vector<std::uint8_t>, CaptureError> encode_within_budget(
    ImageView picture, std::span<const int> qualities, std::size_t budget,
    const EncoderSettings& settings, Picture& shrunk, ImageScratch& scratch,
    std::vector<EncodeAttempt>* trace = nullptr);

}  // namespace quorvel::capture
