#pragma once
// The system opener: hands one target (a URL) to the desktop's opener program, xdg-open,
// without a shell, and reaps the process on a thread of its own.
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::state {

class SystemOpener {
 public:
  // `program`: a path, or a name looked up in PATH.
  explicit SystemOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Starts the program with `target` as its only argument and standard input, output and
  // error on /dev/null, then returns at once; a thread "quorvel-opener" waits for its exit
  // and warns when it fails. The error is the start's (or the thread's).
  std::error_code open(std::string_view target) const;

 private:
  std::string program_;
};

}  // namespace quorvel::state
