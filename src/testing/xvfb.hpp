#pragma once
// A private X server for tests of the X11 pieces: Xvfb started with -displayfd (so it picks
// a free display number itself), waited for until it accepts clients, and killed by its pid
// when the fixture goes away.
//
//   testing::Xvfb x{"4480x1440x24"};
//   x.run({"xrandr", "--setmonitor", "LEFT", "2560/677x1440/381+0+0", "screen"});
//   X11ScreenSource source{x.display()};
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::testing {

class Xvfb {
 public:
  // `screen` is Xvfb's "WxHxD" for screen 0. Throws std::runtime_error when the server does
  // not start (missing binary, no display number within 10 s).
  explicit Xvfb(const std::string& screen = "1920x1080x24",
                const std::vector<std::string>& extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for XOpenDisplay / xcb_connect and for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Runs a program (looked up on PATH) with DISPLAY set to this server, its output
  // discarded; returns its exit status (-1 when it could not start or did not exit normally).
  int run(const std::vector<std::string>& argv) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quorvel::testing
