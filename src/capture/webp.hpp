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

// Encoder settings that trade time for bytes; the quality is not one of them.
struct EncoderSettings {
  int method = 2;            // libwebp's 0 (fastest) .. 6 (smallest)
  bool multithread = false;  // libwebp's own second thread
};

// The qualities tried in turn: the configured one (at most 100), then each of 50, 35 and
// 20 strictly below it.
std::vector<int> quality_ladder(std::uint32_t quality);

// One lossy WebP (VP8 in the simple RIFF container: no VP8X, alpha or metadata) of the
// picture's R, G and B. Appends nothing on failure.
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
// encoding tried is appended to `trace` when given.
std::expected<std::vector<std::uint8_t>, CaptureError> encode_within_budget(
    ImageView picture, std::span<const int> qualities, std::size_t budget,
    const EncoderSettings& settings, Picture& shrunk, ImageScratch& scratch,
    std::vector<EncodeAttempt>* trace = nullptr);

}  // namespace quorvel::capture
