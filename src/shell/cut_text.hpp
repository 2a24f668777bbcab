#pragma once
// Short texts for the tray and the notification: cut at a word boundary with "…".
#include <string>
#include <string_view>

namespace quorvel::shell {

// `text` when it has at most `max_chars` characters; otherwise its start up to the last blank
// that keeps at least a quarter of it, without trailing blanks and separators, followed by "…",
// at most `max_chars` characters in all. A text without such a blank is cut mid-word, never
// inside a character.
std::string cut_at_word(std::string_view text, std::size_t max_chars);

}  // namespace quorvel::shell
