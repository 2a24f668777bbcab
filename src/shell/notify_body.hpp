#pragma once
// The capture notification's text.
#include <string>
#include <string_view>

namespace quorvel::shell {

inline constexpr std::string_view kCaptureNotificationTitle = "Screenshot taken";
inline constexpr std::size_t kCaptureNotificationBodyMaxChars = 120;

// "Project · Task", or the project alone when the task label is blank; at most 120
// characters, cut at a word with "…".
std::string capture_notification_body(std::string_view project_name, std::string_view task_label);

}  // namespace quorvel::shell
