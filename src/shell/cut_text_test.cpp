// The tray's and the notification's texts end at a word with "…".
#include <gtest/gtest.h>

#include "shell/cut_text.hpp"
#include "shell/notify_body.hpp"
#include "util/text.hpp"

namespace quorvel::shell {
namespace {

TEST(CutAtWord, EndsAtAWordWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"Design review", 13, "Design review"},                  // fits
      {"Design review notes", 16, "Design review\u2026"},      // the cut word goes whole
      {"Design review notes", 14, "Design review\u2026"},      // the cut falls on a blank
      {"Website \u00b7 Draft the page", 11, "Website\u2026"},  // no dangling separator
      {"Supercalifragilistic", 10, "Supercali\u2026"},         // one long word: cut mid-word
      {"a Supercalifragilistic", 10, "a Superca\u2026"},       // a blank too early is no end
      {"\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9", 7, "\u00e9\u00e9\u00e9\u00e9\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cut = cut_at_word(c.text, c.max);
    EXPECT_EQ(cut, c.expected);
    EXPECT_LE(util::char_count(cut), c.max);
    EXPECT_TRUE(util::is_valid_utf8(cut));
  }
  const std::string task(434, 'x');
  const auto body = capture_notification_body("Website", "Draft the landing page " + task);
  EXPECT_EQ(body, "Website \u00b7 Draft the landing page\u2026");
}

}  // namespace
}  // namespace quorvel::shell
