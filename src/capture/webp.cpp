#include "capture/webp.hpp"

#include <webp/encode.h>

#include <fmt/format.h>
#include <algorithm>

namespace quorvel::capture {
namespace {

class PictureHandle {
 public:
  PictureHandle() : ok_(WebPPictureInit(&pic_) != 0) {}
  ~PictureHandle() { WebPPictureFree(&pic_); }
  PictureHandle(const PictureHandle&) = delete;
  PictureHandle& operator=(const PictureHandle&) = delete;
  bool ok() const { return ok_; }
  WebPPicture* get() { return &pic_; }

 private:
  WebPPicture pic_{};
  bool ok_;
};

// The encoder's output goes straight into the caller's vector.
int append_output(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(picture->custom_ptr);
  try {
    out->insert(out->end(), data, data + size);
  } catch (...) {
    return 0;  // the encoder reports a writer failure
  }
  return 1;
}

std::uint32_t three_quarters(std::uint32_t side) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{side} * 3 + 2) / 4));
}

}  // namespace

std::vector<int> quality_ladder(std::uint32_t quality) {
  const int first = static_cast<int>(std::min<std::uint32_t>(quality, 100));
  std::vector<int> ladder{first};
  for (int q : {50, 35, 20})
    if (q < first) ladder.push_back(q);
  return ladder;
}

namespace {

bool size_fits(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxWebpSide && height >= 1 && height <= kMaxWebpSide;
}

// Encodes a picture already in the encoder's colour space; libwebp reads its planes where
// they are.
std::expected<void, CaptureError> encode_yuv(YuvPicture& yuv, int quality,
                                             const EncoderSettings& settings,
                                             std::vector<std::uint8_t>& out) {
  const auto failed = [] { return std::unexpected(CaptureError::encoding("encoder failed")); };
  WebPConfig config;
  if (!WebPConfigInit(&config)) return failed();
  config.quality = static_cast<float>(std::clamp(quality, 0, 100));
  config.method = settings.method;
  config.sns_strength = settings.sns_strength;
  config.segments = settings.segments;
  config.filter_strength = settings.filter_strength;
  config.thread_level = settings.multithread ? 1 : 0;
  if (!WebPValidateConfig(&config)) return failed();

  PictureHandle pic;
  if (!pic.ok()) return failed();
  WebPPicture& p = *pic.get();
  p.use_argb = 0;
  p.colorspace = WEBP_YUV420;
  p.width = static_cast<int>(yuv.width);
  p.height = static_cast<int>(yuv.height);
  p.y = yuv.y.data();
  p.u = yuv.u.data();
  p.v = yuv.v.data();
  p.y_stride = static_cast<int>(yuv.width);
  p.uv_stride = static_cast<int>(yuv.uv_width());

  const std::size_t before = out.size();
  p.writer = append_output;
  p.custom_ptr = &out;
  if (!WebPEncode(&config, &p)) {
    out.resize(before);
    return failed();
  }
  if (out.size() == before)
    return std::unexpected(CaptureError::encoding("encoder produced no data"));
  return {};
}

std::unexpected<CaptureError> outside_limits(std::uint32_t width, std::uint32_t height) {
  return std::unexpected(
      CaptureError::encoding(fmt::format("{}x{} is outside the WebP size limits", width, height)));
}

}  // namespace

std::expected<void, CaptureError> encode_webp(ImageView picture, int quality,
                                              const EncoderSettings& settings, YuvPicture& yuv,
                                              std::vector<std::uint8_t>& out) {
  if (!size_fits(picture.width, picture.height))
    return outside_limits(picture.width, picture.height);
  to_yuv420(picture, yuv);
  return encode_yuv(yuv, quality, settings, out);
}

std::expected<void, CaptureError> encode_webp(ImageView picture, int quality,
                                              const EncoderSettings& settings,
                                              std::vector<std::uint8_t>& out) {
  YuvPicture yuv;
  return encode_webp(picture, quality, settings, yuv, out);
}

std::expected<std::vector<std::uint8_t>, CaptureError> encode_within_budget(
    ImageView picture, std::span<const int> qualities, std::size_t budget,
    const EncoderSettings& settings, Picture& shrunk, ImageScratch& scratch,
    std::vector<EncodeAttempt>* trace) {
  std::vector<std::uint8_t> out;
  if (!size_fits(picture.width, picture.height))
    return outside_limits(picture.width, picture.height);
  auto attempt = [&](int quality) -> std::expected<bool, CaptureError> {
    out.clear();
    if (auto r = encode_yuv(scratch.yuv, quality, settings, out); !r)
      return std::unexpected(r.error());
    if (trace) trace->push_back({scratch.yuv.width, scratch.yuv.height, quality, out.size()});
    return out.size() <= budget;
  };

  to_yuv420(picture, scratch.yuv);
  for (int quality : qualities) {
    auto fits = attempt(quality);
    if (!fits) return std::unexpected(fits.error());
    if (*fits) return out;
  }
  const int last = qualities.empty() ? 20 : qualities.back();
  std::uint32_t w = picture.width;
  std::uint32_t h = picture.height;
  for (int step = 0; step < 8; ++step) {
    const std::uint32_t nw = three_quarters(w);
    const std::uint32_t nh = three_quarters(h);
    if (nw == w && nh == h) break;
    w = nw;
    h = nh;
    shrunk.reshape(w, h);
    resize(picture, shrunk.view(), Filter::Triangle, scratch);
    to_yuv420(shrunk.view(), scratch.yuv);
    auto fits = attempt(last);
    if (!fits) return std::unexpected(fits.error());
    if (*fits) return out;
  }
  return std::unexpected(
      CaptureError::encoding(fmt::format("image does not fit the {}-byte upload limit", budget)));
}

}  // namespace quorvel::capture
