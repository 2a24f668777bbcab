#pragma once
// A private X server for tests: Xvfb started with -displayfd (it picks a free display
// number and tells it), stopped and reaped when the fixture goes. Also a small child-process
// holder for helpers that run against that display (a window manager, xdotool, ...).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// A started program, killed (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up in PATH; `env` entries ("NAME=value") are added to the environment.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env = {});
  // Takes charge of an already started child.
  static ChildProcess adopt(pid_t pid) {
    ChildProcess p;
    p.pid_ = pid;
    return p;
  }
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

class Xvfb {
 public:
  // Starts a server with one screen of the given size (24-bit) and the extra arguments.
  // Answers nothing when Xvfb is missing or did not come up within a few seconds.
  static std::optional<Xvfb> start(const std::string& screen = "1280x800x24",
                                   const std::vector<std::string>& extra_args = {});

  Xvfb(Xvfb&&) = default;
  Xvfb& operator=(Xvfb&&) = default;

  // ":N", for XOpenDisplay / xcb_connect / DISPLAY=
  const std::string& display() const { return display_; }
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  Xvfb() = default;
  ChildProcess process_;
  std::string display_;
};

}  // namespace quorvel::testing
