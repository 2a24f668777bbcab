#include "shell/cut_text.hpp"

#include "util/text.hpp"

namespace quorvel::shell {

std::string cut_at_word(std::string_view text, std::size_t max_chars) {
  if (util::char_count(text) <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  constexpr std::string_view kEllipsis = "\u2026";
  std::string_view kept = util::cut_chars(text, max_chars - 1);
  // The word the cut falls in goes whole, unless the cut falls on a blank already.
  const bool at_boundary = text.size() > kept.size() && text[kept.size()] == ' ';
  if (!at_boundary) {
    const auto blank = kept.rfind(' ');
    if (blank != std::string_view::npos && blank >= kept.size() / 4) kept = kept.substr(0, blank);
  }
  // no dangling separator before the ellipsis ("Project ·…")
  while (!kept.empty()) {
    if (kept.back() == ' ') {
      kept.remove_suffix(1);
    } else if (kept.ends_with("\u00b7")) {
      kept.remove_suffix(std::string_view("\u00b7").size());
    } else {
      break;
    }
  }
  return std::string(kept) + std::string(kEllipsis);
}

}  // namespace quorvel::shell
