#pragma once
// Pixel buffers of the pipeline and the two operations on them: resampling and blur.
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

// Reusable working memory of `resize` and `blur`.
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

}  // namespace quorvel::capture
