#pragma once
// Helpers for the X11 tests: a private server, a client connection that injects input with
// XTest, and waiting for a condition with a deadline.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sensors/x11_util.hpp"
#include "testing/child_process.hpp"
#include "testing/xvfb.hpp"

namespace quorvel::sensors::test {

// A private X server, or null when Xvfb could not start (the test then skips).
inline std::unique_ptr<testing::Xvfb> start_xvfb(const std::string& screen = "1280x800x24") {
  try {
    return std::make_unique<testing::Xvfb>(screen);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Polls `done` until it holds or the deadline passes; the deadline only bounds a failure.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// How many threads of this process carry `name` (as the kernel keeps it: 15 bytes).
inline int threads_named(std::string name) {
  name = name.substr(0, 15);
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

// A plain client of the test server.
class Client {
 public:
  explicit Client(const std::string& display) {
    std::string error;
    auto c = x11::connect(display, &error);
    if (c) {
      screen_ = c->screen;
      c_ = std::move(c->connection);
    }
  }
  explicit operator bool() const { return c_ != nullptr; }
  xcb_connection_t* get() const { return c_.get(); }
  xcb_window_t root() const { return screen_->root; }

  // A round trip: everything sent before has been handled by the server.
  void sync() const {
    x11::Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
  }

  void fake(std::uint8_t type, std::uint8_t detail) const {
    xcb_test_fake_input(c_.get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  void key_down(std::uint8_t keycode) const { fake(XCB_KEY_PRESS, keycode); }
  void key_up(std::uint8_t keycode) const { fake(XCB_KEY_RELEASE, keycode); }
  void tap(std::uint8_t keycode) const {
    key_down(keycode);
    key_up(keycode);
  }
  void click(std::uint8_t button) const {
    fake(XCB_BUTTON_PRESS, button);
    fake(XCB_BUTTON_RELEASE, button);
  }
  void move_to(std::int16_t x, std::int16_t y) const {
    xcb_test_fake_input(c_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), x, y, 0);
  }

 private:
  x11::Connection c_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace quorvel::sensors::test
