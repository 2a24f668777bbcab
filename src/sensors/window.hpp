#pragma once
// The active window: its title and the name of the application that owns it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::sensors {

inline constexpr std::size_t kTitleLimit = 1000;   // characters
inline constexpr std::size_t kAppNameLimit = 200;  // characters

struct ActiveWindow {
  std::string title;     // may be empty
  std::string app_name;  // may be empty
  bool operator==(const ActiveWindow&) const = default;
};

class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // The active window, or nothing when neither text is known. Never fails.
  virtual std::optional<ActiveWindow> active_window() = 0;
};

// Control characters (U+0000..U+001F, U+007F..U+009F) become spaces, surrounding white space
// goes, at most `limit` characters are kept, and trailing white space goes again. Bytes that
// are not UTF-8 become U+FFFD first.
std::string clean_window_text(std::string_view text, std::size_t limit);

// Both texts cleaned; nothing when both end up empty.
std::optional<ActiveWindow> make_active_window(std::string_view title, std::string_view app_name);

// Latin-1 bytes (X STRING properties) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace quorvel::sensors
