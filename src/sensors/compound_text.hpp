#pragma once
// COMPOUND_TEXT, the ISO 2022 text of X11 properties (WM_NAME of Xlib clients with titles
// outside Latin-1), to UTF-8.
#include <string>
#include <string_view>

namespace quorvel::sensors {

// Decodes the segments this program meets in window titles: ASCII and JIS-Roman, the ISO 8859
// right halves, GB 2312, JIS X 0208, KS C 5601, JIS X 0201 katakana, the UTF-8 segment
// (ESC % G) and the extended segments for Big5, GBK, GB 18030 and ISO 8859. Anything else
// becomes U+FFFD.
std::string compound_text_to_utf8(std::string_view bytes);

}  // namespace quorvel::sensors
