#pragma once
// A program started by a test (a window manager, ip, ...), killed (SIGTERM, then SIGKILL)
// and reaped when the holder goes away.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up in PATH; `env` entries ("NAME=value") are added to (or replace
  // entries of) this process's environment. Standard input is the null device.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env = {});
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // Waits for the program to end on its own; its exit status (-1 when killed or unknown).
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace quorvel::testing
