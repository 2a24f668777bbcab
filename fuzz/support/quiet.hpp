#pragma once
// Fuzz targets log nothing unless QUORVEL_LOG asks for it: a line per input would cost more
// than the parsing under test.
#include <cstdlib>

#include "diag/logger.hpp"

namespace quorvel::fuzz {

inline void quiet_logger() {
  setenv("QUORVEL_LOG", "off", /*overwrite=*/0);
  diag::init(std::nullopt, "0.0.0-fuzz");
}

}  // namespace quorvel::fuzz
