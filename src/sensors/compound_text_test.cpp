#include "sensors/compound_text.hpp"

#include <gtest/gtest.h>

namespace quorvel::sensors {
namespace {

// Segments an Xlib client does not write in the tests on the X server.
TEST(CompoundText, SegmentsAndTheirFallbacks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain\tascii", "plain\tascii"},
      {"Caf\xe9", "Café"},  // the right half starts as Latin-1
      {"\x1b%Gutf-8 \xe2\x98\x85\x1b%@ done", "utf-8 ★ done"},
      {std::string("\x1b%/1\x80\x8b"
                   "big5-0\x02\xa4\xa4\xa4\xe5",
                   17),
       "中文"},
      {std::string("\x1b%/1\x80\x0cISO8859-7\x02\xe1\xe2", 18), "αβ"},
      {"\x1b$(Z!!\x1b(Bx", "\uFFFD\uFFFDx"},  // an unknown set: one replacement per byte
      {"\x1b-F\xe1\x1b-A\xe9", "αé"},
      {"\x1b(I\x31", "ｱ"},          // JIS X 0201 katakana on the left
      {"ctl\x85x", "ctl\u0085x"},   // C1 controls keep their code points (cleaning blanks them)
      {"cut \x1b$(B\x30", "cut "},  // half a double-byte character at the end
      // a UTF-8 segment that is not UTF-8 (found by fuzzing): a replacement per bad byte
      {"\x1b%G\xe6\x97\x9c\xac\xa5\x1b%@", "\u65dc\uFFFD\uFFFD"},
      {"\x1b%G\xc0\xaf\xed\xa0\x80ok\x1b%@", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDok"},
  };
  for (const auto& c : cases) EXPECT_EQ(compound_text_to_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::sensors
