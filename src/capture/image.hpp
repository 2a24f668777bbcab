#pragma once
// Pixel buffers of the pipeline and the operations on them: resampling, blur, and the
// conversion into the encoder's colour space.
// Pictures are 4 bytes a pixel, R G B and one byte that is ignored (a frame's alpha is
// dropped by never reading it), so rows load as whole 32-bit pixels.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::capture {

struct ImageView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes from one row to the next
};

struct MutableImageView {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  operator ImageView() const { return {data, width, height, stride}; }
};

// An owned picture without row padding; its buffer is kept when it is reshaped, so a
// picture reused for the next capture of the same size costs no allocation.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  void reshape(std::uint32_t w, std::uint32_t h) {
    width = w;
    height = h;
    pixels.resize(std::size_t{w} * h * 4);
  }
  ImageView view() const { return {pixels.data(), width, height, std::size_t{width} * 4}; }
  MutableImageView view() { return {pixels.data(), width, height, std::size_t{width} * 4}; }
};

enum class Filter : std::uint8_t {
  CatmullRom,  // cubic with a = -0.5: the monitor pictures
  Triangle,    // bilinear: the derived images and the shrink steps
};

// A picture as libwebp's lossy coder takes it: Y at full size, U and V at half size each
// way (BT.601, studio range), planes without padding, kept when reshaped like `Picture`.
struct YuvPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;

  std::uint32_t uv_width() const { return (width + 1) / 2; }
  std::uint32_t uv_height() const { return (height + 1) / 2; }
};

// Reusable working memory of `resize`, `blur` and the encoding.
class ImageScratch {
 public:
  // Forces the portable loops where vector ones exist (tests compare the two).
  bool portable = false;

  std::vector<std::int16_t> lines;   // horizontally resampled rows, fixed point
  std::vector<std::int32_t> starts;  // first source pixel of each output, both axes
  std::vector<std::int32_t> starts_y;
  std::vector<std::int16_t> weights;  // fixed-point weights, both axes
  std::vector<std::int16_t> weights_y;
  std::vector<std::int16_t> wide_weights;  // the horizontal weights as the vector loop reads them
  std::vector<float> blur_a;
  std::vector<float> blur_b;
  std::vector<float> blur_row;
  Picture reduced;  // the picture at a fraction of its size while a wide blur runs
  YuvPicture yuv;   // the picture being encoded, in the encoder's colour space
};

// Resamples `src` into `dst` (each with its own size) with the filter, widened when
// shrinking so every source pixel contributes. Equal sizes copy.
void resize(ImageView src, MutableImageView dst, Filter filter, ImageScratch& scratch);

// Gaussian blur of standard deviation `sigma` in place, edges extended. Three passes of an
// extended box filter in each direction, whose variance matches sigma^2 exactly. A wide
// blur (sigma of 6 and more) runs on the picture reduced by a whole factor with the
// triangle filter and is scaled back up bilinearly: both steps count towards the variance,
// and what the reduction drops lies far beyond what such a blur lets through.
void blur(MutableImageView image, float sigma, ImageScratch& scratch);

// Converts `src` into `dst` (reshaped to its size) exactly as libwebp's own import of R, G,
// B converts it (U and V averaged over 2 x 2 pixels through its gamma curve), in 40-65 %
// of its time: libwebp converts 4-byte pixels one at a time, here Y is vectorised and U
// and V are worked out once for a run of equal 2 x 2 blocks.
void to_yuv420(ImageView src, YuvPicture& dst);

}  // namespace quorvel::capture
