#include "capture/png_file.hpp"

#include <png.h>

namespace quorvel::capture {

bool load_png(const std::string& path, MonitorFrame& frame) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  frame.width = image.width;
  frame.height = image.height;
  frame.rgba.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, frame.rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace quorvel::capture
