#pragma once
// When the program truly cannot start, the person who started it from the desktop's menu is
// told so: a small dialog with the reason in plain words, what to do and where the log file
// is; without a display, a desktop notification where the session has a notification daemon.
// The log line "the app could not start" is written either way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::shell {

enum class StartFailureKind : std::uint8_t {
  NoHome,          // no folder to keep data, settings or logs in
  RuntimeFolder,   // the private runtime folder was refused (not a folder, another owner...)
  DataFolderHeld,  // another Quorvel holds the data folder and did not take our arguments
  DataFolder,      // the data folder exists but cannot be locked
  NoDisplay,       // GTK found no display
  SingleInstance,  // the second-start socket could not be opened
  SetUp,           // the core's set-up failed
};

struct StartFailure {
  StartFailureKind kind;
  std::string detail;  // the underlying error, as logged
};

struct StartFailureText {
  std::string title;   // the dialog's title
  std::string reason;  // what went wrong, in plain words
  std::string advice;  // what to do, the detail, and where the log file is
};

// The texts for a failure; `log_file` is where the log line went, when it went to a file.
StartFailureText start_failure_text(const StartFailure& failure,
                                    const std::optional<std::filesystem::path>& log_file);

// Shows the dialog and waits for it to be closed (GTK is initialised here when it was not);
// without a display, sends a desktop notification instead. False when neither could be shown.
bool tell_start_failure(const StartFailureText& text);

}  // namespace quorvel::shell
