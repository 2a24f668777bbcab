#include "capture/x11_screen_source.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "testing/xvfb.hpp"

namespace quorvel::capture {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

// Paints rectangles straight onto the root window of a display.
class Painter {
 public:
  explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

Rgba at(const MonitorFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// One server for the suite: a 4480 x 1440 screen split into a 2560 x 1440 monitor on the
// left and a 1920 x 1080 one on the right, each painted with its own colour and a marker.
class X11ScreenSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb("4480x1440x24");
    Painter p(xvfb_->display());
    p.fill(0, 0, 2560, 1440, 0x102030);
    p.fill(5, 7, 3, 2, 0xff8000);
    p.fill(2560, 0, 1920, 1440, 0x405060);
    p.fill(2560 + 100, 50, 4, 4, 0x00ff7f);
    p.sync();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static void layout(const std::vector<std::vector<std::string>>& commands) {
    xvfb_->run({"xrandr", "--delmonitor", "LEFT"});
    xvfb_->run({"xrandr", "--delmonitor", "RIGHT"});
    xvfb_->run({"xrandr", "--delmonitor", "OUTSIDE"});
    for (const auto& c : commands) ASSERT_EQ(xvfb_->run(c), 0);
  }
  static inline testing::Xvfb* xvfb_ = nullptr;
};

const std::vector<std::string> kLeft{"xrandr", "--setmonitor", "LEFT", "2560/677x1440/381+0+0",
                                     "screen"};
const std::vector<std::string> kRightPrimary{"xrandr", "--setmonitor", "*RIGHT",
                                             "1920/508x1080/286+2560+0", "none"};
const std::vector<std::string> kRight{"xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+2560+0",
                                      "none"};

TEST_F(X11ScreenSourceTest, GrabsEveryMonitorPrimaryFirstWithItsOwnPixels) {
  layout({kLeft, kRightPrimary});
  X11ScreenSource source(xvfb_->display());
  std::vector<MonitorFrame> frames;
  ASSERT_TRUE(source.capture_frames(true, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].width, 1920u);
  EXPECT_EQ(frames[0].height, 1080u);
  EXPECT_EQ(frames[0].rgba.size(), 1920u * 1080 * 4);
  EXPECT_EQ(at(frames[0], 0, 0), (Rgba{0x40, 0x50, 0x60, 255}));
  EXPECT_EQ(at(frames[0], 100, 50), (Rgba{0x00, 0xff, 0x7f, 255}));
  EXPECT_EQ(at(frames[0], 103, 53), (Rgba{0x00, 0xff, 0x7f, 255}));
  EXPECT_EQ(at(frames[0], 104, 53), (Rgba{0x40, 0x50, 0x60, 255}));
  EXPECT_EQ(frames[1].width, 2560u);
  EXPECT_EQ(frames[1].height, 1440u);
  EXPECT_EQ(at(frames[1], 5, 7), (Rgba{0xff, 0x80, 0x00, 255}));
  EXPECT_EQ(at(frames[1], 4, 7), (Rgba{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(at(frames[1], 2559, 1439), (Rgba{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(source.grab_method(), "shm-memfd");

  // the primary alone, into the same buffers
  const std::uint8_t* reused = frames[0].rgba.data();
  ASSERT_TRUE(source.capture_frames(false, frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 1920u);
  EXPECT_EQ(frames[0].rgba.data(), reused);
}

// Whether this process maps a segment made for the display server.
bool maps_screen_segment() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/memfd:quorvel-screen") != std::string::npos) return true;
  return false;
}

TEST_F(X11ScreenSourceTest, ReleasedMemoryIsMadeAgainByTheNextGrab) {
  layout({kLeft, kRightPrimary});
  X11ScreenSource source(xvfb_->display());
  std::vector<MonitorFrame> frames;
  ASSERT_TRUE(source.capture_frames(false, frames));
  EXPECT_TRUE(maps_screen_segment());

  source.release_memory();
  EXPECT_FALSE(maps_screen_segment());
  source.release_memory();  // twice is harmless

  frames.clear();
  ASSERT_TRUE(source.capture_frames(false, frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(at(frames[0], 100, 50), (Rgba{0x00, 0xff, 0x7f, 255}));
  EXPECT_EQ(source.grab_method(), "shm-memfd");
  EXPECT_TRUE(maps_screen_segment());
}

TEST_F(X11ScreenSourceTest, WithoutAPrimaryTheMonitorNearestTheOriginLeads) {
  layout({kRight, kLeft});
  X11ScreenSource source(xvfb_->display());
  std::vector<MonitorFrame> frames;
  ASSERT_TRUE(source.capture_frames(true, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].width, 2560u);
  EXPECT_EQ(frames[1].width, 1920u);
}

TEST_F(X11ScreenSourceTest, ASecondaryMonitorThatFailsIsSkipped) {
  // OUTSIDE reaches past the screen's right edge, so the server refuses to read it.
  layout({kLeft,
          kRightPrimary,
          {"xrandr", "--setmonitor", "OUTSIDE", "800/200x600/150+4000+0", "none"}});
  X11ScreenSource source(xvfb_->display());
  std::vector<MonitorFrame> frames;
  ASSERT_TRUE(source.capture_frames(true, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].width, 1920u);
  EXPECT_EQ(frames[1].width, 2560u);
}

TEST_F(X11ScreenSourceTest, AFailingPrimaryEndsTheCapture) {
  layout({kLeft, {"xrandr", "--setmonitor", "*OUTSIDE", "800/200x600/150+4000+0", "none"}});
  X11ScreenSource source(xvfb_->display());
  std::vector<MonitorFrame> frames;
  auto r = source.capture_frames(true, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CaptureError::os("capture monitor failed"));
}

TEST(X11ScreenSource, AMissingDisplayIsAnOperatingSystemError) {
  X11ScreenSource source(":9999");
  std::vector<MonitorFrame> frames;
  auto r = source.capture_frames(true, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CaptureError::os("cannot connect to the X display"));
}

}  // namespace
}  // namespace quorvel::capture
