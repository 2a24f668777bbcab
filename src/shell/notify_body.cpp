/*
 * Builds the capture notification's body: the project name, then " · " and the task label unless
 * that is blank, cut at a word.
 */
#include "shell/notify_body.hpp"

#include "shell/cut_text.hpp"
#include "util/text.hpp"

namespace quorvel::shell {

std::string capture_notification_body(std::string_view project_name, std::string_view task_label) {
  std::string body(project_name);
  if (!util::is_blank(task_label)) {
    body += " \u00b7 ";
    body += task_label;
  }
  return cut_at_word(body, kCaptureNotificationBodyMaxChars);
}

}  // namespace quorvel::shell
