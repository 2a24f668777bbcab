#include "sensors/window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sensors/x11_test_util.hpp"
#include "sensors/x11_window.hpp"
#include "testing/temp_dir.hpp"

// Xlib last: its macros (None, Bool, Status) clash with GoogleTest
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvel::sensors {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// --- cleaning ------------------------------------------------------------------------------

TEST(CleanWindowText, ControlsBecomeSpacesThenTrimAndCut) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"Report\tQ3\ndraft", 1000, "Report Q3 draft"},
      {"\x01 a\x7f"
       "b\u0085c \r\n",
       1000, "a b c"},  // C0, DEL and C1 controls
      {"\u3000 wide spaces \u00a0", 1000, "wide spaces"},
      {repeat("é", 999) + " " + repeat("b", 500), 1000, repeat("é", 999)},
      {repeat("x", 1500), 1000, repeat("x", 1000)},
      {"bad \xff\xfe bytes", 1000, "bad \uFFFD\uFFFD bytes"},
      {"\t\n  ", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_window_text(c.in, c.limit), c.out) << c.in;
}

TEST(CleanWindowText, NothingWhenBothTextsAreEmpty) {
  EXPECT_EQ(make_active_window(" \t", "\n"), std::nullopt);
  EXPECT_EQ(make_active_window("", " Terminal "), (ActiveWindow{"", "Terminal"}));
  EXPECT_EQ(make_active_window(repeat("n", 300), repeat("a", 300)),
            (ActiveWindow{repeat("n", 300), repeat("a", 200)}));
}

// --- the X11 probe -------------------------------------------------------------------------

struct Property {
  std::string name;
  std::string type;
  std::string bytes;  // format 8, or 32-bit values in host order for CARDINAL/WINDOW
  std::uint8_t format = 8;
};

Property cardinal(std::string name, std::uint32_t v) {
  return {std::move(name), "CARDINAL", std::string(reinterpret_cast<const char*>(&v), 4), 32};
}

// A client that makes windows with the properties a test names.
class WindowMaker {
 public:
  explicit WindowMaker(test::Client& client) : x_(client) {}

  xcb_window_t create(xcb_window_t parent = XCB_WINDOW_NONE,
                      const std::vector<Property>& props = {}, bool map = true) {
    xcb_connection_t* c = x_.get();
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, parent ? parent : x_.root(), 10, 10, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    for (const auto& p : props) set(w, p);
    if (map) xcb_map_window(c, w);
    x_.sync();
    return w;
  }

  void set(xcb_window_t w, const Property& p) {
    xcb_connection_t* c = x_.get();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x11::intern(c, p.name), x11::intern(c, p.type),
                        p.format, static_cast<std::uint32_t>(p.bytes.size() / (p.format / 8)),
                        p.bytes.data());
  }

  void focus(xcb_window_t w) {
    xcb_set_input_focus(x_.get(), XCB_INPUT_FOCUS_NONE, w, XCB_CURRENT_TIME);
    x_.sync();
  }

  // A client window as a window manager would mark it (WM_STATE normal).
  Property wm_state() { return {"WM_STATE", "WM_STATE", std::string("\1\0\0\0\0\0\0\0", 8), 32}; }

 private:
  test::Client& x_;
};

std::string own_process_name() {
  return process_name(static_cast<std::uint32_t>(::getpid()));
}

class X11Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = test::start_xvfb(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb could not be started";
    client_ = std::make_unique<test::Client>(server_->display());
    ASSERT_TRUE(*client_);
    maker_ = std::make_unique<WindowMaker>(*client_);
    probe_ = std::make_unique<X11WindowProbe>(server_->display());
  }
  static inline std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<test::Client> client_;
  std::unique_ptr<WindowMaker> maker_;
  std::unique_ptr<X11WindowProbe> probe_;
};

TEST_F(X11Window, TitleAndApplicationOfTheFocusedWindow) {
  ASSERT_FALSE(own_process_name().empty());
  struct Case {
    const char* what;
    std::vector<Property> props;
    ActiveWindow expected;
  };
  const std::string classes("libreoffice\0libreoffice-writer\0", 31);
  const Case cases[] = {
      {"UTF-8 title with a tab and a line break",
       {{"_NET_WM_NAME", "UTF8_STRING", "Q3 report\tdraft\nv2 – ünï"},
        {"WM_CLASS", "STRING", classes}},
       {"Q3 report draft v2 – ünï", "libreoffice-writer"}},
      {"1500-character title",
       {{"_NET_WM_NAME", "UTF8_STRING", repeat("é", 999) + " " + repeat("b", 500)}},
       {repeat("é", 999), own_process_name()}},
      {"Latin-1 WM_NAME",
       {{"WM_NAME", "STRING", "Caf\xe9 cr\xe8me"}},
       {"Café crème", own_process_name()}},
      {"UTF-8 WM_NAME", {{"WM_NAME", "UTF8_STRING", "naïve ★"}}, {"naïve ★", own_process_name()}},
      {"_NET_WM_NAME before WM_NAME",
       {{"WM_NAME", "STRING", "old"}, {"_NET_WM_NAME", "UTF8_STRING", "new"}},
       {"new", own_process_name()}},
      {"no title, class only",
       {{"WM_CLASS", "STRING", std::string("xterm\0XTerm\0", 12)}},
       {"", "XTerm"}},
      {"class with an instance only",
       {{"WM_CLASS", "STRING", std::string("xterm\0", 6)}},
       {"", "xterm"}},
      // the pid names the process; without it the X-Resource extension knows this client
      {"pid of this process",
       {cardinal("_NET_WM_PID", static_cast<std::uint32_t>(::getpid()))},
       {"", own_process_name()}},
      {"no title, class or pid", {}, {"", own_process_name()}},
      {"pid from another machine is not trusted",
       {cardinal("_NET_WM_PID", 1), {"WM_CLIENT_MACHINE", "STRING", "elsewhere.example"}},
       {"", own_process_name()}},
  };
  for (const auto& c : cases) {
    xcb_window_t w = maker_->create(XCB_WINDOW_NONE, c.props);
    maker_->focus(w);
    EXPECT_EQ(probe_->active_window(), c.expected) << c.what;
  }
}

TEST_F(X11Window, CompoundTextTitles) {
  // an Xlib client (xterm, for one) writes a title outside Latin-1 as compound text
  Display* dpy = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const std::string titles[] = {"Café",      "Ωμέγα",  "Привет мир", "日本語のタイトル",
                                "中文 标题", "한국어", "a★b",        "mixed Ωμέγα and 日本"};
  for (const auto& title : titles) {
    xcb_window_t w = maker_->create();
    char* list[] = {const_cast<char*>(title.c_str())};
    XTextProperty prop{};
    ASSERT_EQ(Xutf8TextListToTextProperty(dpy, list, 1, XCompoundTextStyle, &prop), Success)
        << title;
    ASSERT_EQ(prop.encoding, XInternAtom(dpy, "COMPOUND_TEXT", False));
    XSetTextProperty(dpy, w, &prop, XA_WM_NAME);
    XFree(prop.value);
    XSync(dpy, False);
    maker_->focus(w);
    auto active = probe_->active_window();
    ASSERT_TRUE(active) << title;
    EXPECT_EQ(active->title, title);
  }
  XCloseDisplay(dpy);
}

TEST_F(X11Window, WithoutWindowManagerTheFocusIsWalkedToItsClient) {
  // focus on a child inside the client window: walk up to the window with WM_STATE
  xcb_window_t client = maker_->create(
      XCB_WINDOW_NONE, {maker_->wm_state(), {"_NET_WM_NAME", "UTF8_STRING", "inner"}});
  xcb_window_t child = maker_->create(client);
  maker_->focus(child);
  EXPECT_EQ(probe_->active_window()->title, "inner");

  // focus on a frame: search below it for the client
  xcb_window_t frame = maker_->create();
  maker_->create(frame, {maker_->wm_state(), {"_NET_WM_NAME", "UTF8_STRING", "framed"}});
  maker_->focus(frame);
  EXPECT_EQ(probe_->active_window()->title, "framed");

  // focus follows the pointer: the top-level window under it
  xcb_window_t under =
      maker_->create(XCB_WINDOW_NONE, {{"_NET_WM_NAME", "UTF8_STRING", "under pointer"}});
  const std::uint32_t raise[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(client_->get(), under, XCB_CONFIG_WINDOW_STACK_MODE, raise);
  xcb_set_input_focus(client_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                      XCB_CURRENT_TIME);
  client_->move_to(50, 50);
  client_->sync();
  EXPECT_EQ(probe_->active_window()->title, "under pointer");

  // no focus at all: nothing
  xcb_set_input_focus(client_->get(), XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
  client_->sync();
  EXPECT_EQ(probe_->active_window(), std::nullopt);
}

TEST(X11WindowProbe, NoServerMeansNoAnswer) {
  X11WindowProbe probe(":4095");
  EXPECT_EQ(probe.active_window(), std::nullopt);
}

TEST(X11WindowProbe, ServerThatGoesAwayIsSurvived) {
  auto server = test::start_xvfb("640x480x24");
  ASSERT_TRUE(server);
  X11WindowProbe probe(server->display());
  test::Client client(server->display());
  WindowMaker maker(client);
  maker.focus(maker.create(XCB_WINDOW_NONE, {{"_NET_WM_NAME", "UTF8_STRING", "before"}}));
  EXPECT_EQ(probe.active_window()->title, "before");
  server.reset();
  EXPECT_EQ(probe.active_window(), std::nullopt);
  EXPECT_EQ(probe.active_window(), std::nullopt);
}

// With a window manager (Openbox): _NET_ACTIVE_WINDOW decides. Openbox sets its check window
// early and takes seconds more on a loaded machine before it manages windows.
constexpr std::chrono::seconds kWmDeadline{60};

TEST(X11WindowProbeWithWm, ReadsTheEwmhActiveWindow) {
  auto server = test::start_xvfb("800x600x24");
  ASSERT_TRUE(server);
  testing::TempDir home;
  auto wm = testing::ChildProcess::spawn(
      {"openbox", "--sm-disable"}, {"DISPLAY=" + server->display(), "HOME=" + home.path().string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string()});
  if (!wm) GTEST_SKIP() << "openbox could not be started";
  test::Client client(server->display());
  ASSERT_TRUE(client);
  xcb_connection_t* c = client.get();
  const xcb_atom_t check = x11::intern(c, "_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t active = x11::intern(c, "_NET_ACTIVE_WINDOW");
  auto root_window_property = [&](xcb_atom_t atom) -> xcb_window_t {
    auto r = x11::get_property(c, client.root(), atom, XCB_ATOM_WINDOW, 4);
    if (!r || xcb_get_property_value_length(r.get()) < 4) return XCB_WINDOW_NONE;
    return *static_cast<xcb_window_t*>(xcb_get_property_value(r.get()));
  };
  ASSERT_TRUE(test::eventually([&] { return root_window_property(check) != XCB_WINDOW_NONE; }))
      << "openbox did not come up";

  X11WindowProbe probe(server->display());
  // nothing activated yet: the focus sits on Openbox's own window, and there is no answer
  EXPECT_EQ(probe.active_window(), std::nullopt);

  WindowMaker maker(client);
  auto open = [&](const char* title) {
    xcb_window_t w =
        maker.create(XCB_WINDOW_NONE, {{"_NET_WM_NAME", "UTF8_STRING", title},
                                       {"WM_CLASS", "STRING", std::string("ed\0Editor\0", 10)}});
    // once the window manager manages it (a map request made while Openbox starts up can be
    // dropped: map again until it takes), ask it to activate the window, as a pager would
    const xcb_atom_t wm_state = x11::intern(c, "WM_STATE");
    auto managed = [&] {
      return x11::get_property(c, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 8) != nullptr;
    };
    EXPECT_TRUE(test::eventually(
        [&] {
          if (test::eventually(managed, std::chrono::seconds(1))) return true;
          xcb_unmap_window(c, w);
          xcb_map_window(c, w);
          client.sync();
          return false;
        },
        kWmDeadline));
    xcb_client_message_event_t msg{};
    msg.response_type = XCB_CLIENT_MESSAGE;
    msg.format = 32;
    msg.window = w;
    msg.type = active;
    msg.data.data32[0] = 2;  // source: pager
    xcb_send_event(c, 0, client.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&msg));
    client.sync();
    return w;
  };
  xcb_window_t first = open("first\tfile");
  ASSERT_TRUE(test::eventually([&] { return root_window_property(active) == first; }, kWmDeadline));
  EXPECT_EQ(probe.active_window(), (ActiveWindow{"first file", "Editor"}));

  xcb_window_t second = open("second");
  ASSERT_TRUE(
      test::eventually([&] { return root_window_property(active) == second; }, kWmDeadline));
  EXPECT_EQ(probe.active_window(), (ActiveWindow{"second", "Editor"}));
}

}  // namespace
}  // namespace quorvel::sensors
