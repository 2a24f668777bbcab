#pragma once
// The screenshot of a capture: frames from the screen source, scaled per monitor, joined
// side by side, blurred when asked, and encoded as three WebP images within their budgets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_error.hpp"
#include "capture/capturer.hpp"
#include "capture/image.hpp"
#include "capture/source.hpp"
#include "capture/webp.hpp"

namespace quorvel::capture {

struct CaptureOptions {
  std::uint32_t max_edge = 1920;  // longest side of each monitor's picture
  std::uint32_t thumb_height = 100;
  std::uint32_t tooltip_height = 300;
  std::uint32_t quality = 70;  // 0..100, above 100 counts as 100
};

inline constexpr std::size_t kOriginalBudget = 10'485'760;
inline constexpr std::size_t kTooltipBudget = 2'097'152;
inline constexpr std::size_t kThumbBudget = 524'288;

// --- the sizes, exposed for tests -----------------------------------------------------------

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const Size&) const = default;
};

// Each frame cut to `max_edge` on its longer side, then all of them scaled down together
// (and floored) when the joined picture would pass the WebP side limit.
std::vector<Size> target_sizes(std::span<const Size> frames, std::uint32_t max_edge);

// The size of an image scaled to height `h`: never enlarged, width capped at the WebP limit.
Size size_for_height(Size image, std::uint32_t h);

// Standard deviation of the blur for a picture this high: height / 90 within 4..32.
float blur_sigma(std::uint32_t height);

// --- the pipeline ---------------------------------------------------------------------------

// The real `ScreenCapturer`. Its working memory (frames, the joined picture, the derived
// images and the resampler's lines) is kept from one capture to the next: screenshots of
// the same screens reuse the same pages instead of faulting fresh ones in every time.
class CapturePipeline final : public ScreenCapturer {
 public:
  CapturePipeline(std::unique_ptr<ScreenSource> source, CaptureOptions options = {},
                  EncoderPlan encoders = {});

  std::expected<CapturedImages, CaptureError> capture(bool all_monitors, bool blur) override;

  // The pipeline from given frames on (what `capture` does after the screen source).
  std::expected<CapturedImages, CaptureError> process(std::span<const MonitorFrame> frames,
                                                      bool blur);

  // The three pictures of the last `process`, as they went to the encoder before any
  // budget step (the benchmark encodes them alone to measure the encoder's share).
  ImageView original_picture() const { return picture_.view(); }
  ImageView tooltip_picture() const { return tooltip_view_; }
  ImageView thumb_picture() const { return thumb_view_; }
  const EncoderPlan& encoder_plan() const { return encoders_; }

  // Gives the kept working memory back, the source's with it.
  void release_memory() override;

 private:
  std::expected<CapturedImages, CaptureError> run(std::span<const MonitorFrame> frames, bool blur);

  std::unique_ptr<ScreenSource> source_;
  CaptureOptions options_;
  EncoderPlan encoders_;
  std::mutex mutex_;  // one capture at a time owns the working memory
  std::vector<MonitorFrame> frames_;
  Picture picture_;
  Picture tooltip_;
  Picture thumb_;
  Picture shrunk_;
  ImageScratch scratch_;
  ImageView tooltip_view_;
  ImageView thumb_view_;
};

}  // namespace quorvel::capture
