#pragma once

#include <string>

#include "capture/source.hpp"

namespace quorvel::capture {

// Reads a PNG file into `frame` as 8-bit RGBA; false when the file is missing or not a PNG.
// The Screenshot portal hands its picture over as such a file; the benchmarks read their
// screens with it too.
bool load_png(const std::string& path, MonitorFrame& frame);

}  // namespace quorvel::capture
