#include "sensors/x11_window.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sensors/compound_text.hpp"
#include "sensors/x11_util.hpp"
#include "util/fs.hpp"

namespace quorvel::sensors {
namespace {

constexpr std::uint32_t kMaxTextBytes = 64 * 1024;
constexpr int kMaxWalkDepth = 64;

std::string_view property_bytes(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 8) return {};
  auto* data = static_cast<const char*>(xcb_get_property_value(reply));
  return {data, static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

std::optional<std::uint32_t> property_u32(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) < 4)
    return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
}

std::string local_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

struct X11WindowProbe::Session {
  x11::Connection connection;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t net_supporting_wm_check = 0, net_supported = 0, net_active_window = 0, net_wm_name = 0,
             net_wm_pid = 0, utf8_string = 0, compound_text = 0, wm_state = 0;
  bool xres = false;

  bool usable() const { return xcb_connection_has_error(c) == 0; }

  static std::unique_ptr<Session> open(const std::optional<std::string>& name) {
    auto connected = x11::connect(name, nullptr);
    if (!connected) return nullptr;
    auto s = std::make_unique<Session>();
    s->connection = std::move(connected->connection);
    s->c = s->connection.get();
    s->root = connected->screen->root;
    s->net_supporting_wm_check = x11::intern(s->c, "_NET_SUPPORTING_WM_CHECK");
    s->net_supported = x11::intern(s->c, "_NET_SUPPORTED");
    s->net_active_window = x11::intern(s->c, "_NET_ACTIVE_WINDOW");
    s->net_wm_name = x11::intern(s->c, "_NET_WM_NAME");
    s->net_wm_pid = x11::intern(s->c, "_NET_WM_PID");
    s->utf8_string = x11::intern(s->c, "UTF8_STRING");
    s->compound_text = x11::intern(s->c, "COMPOUND_TEXT");
    s->wm_state = x11::intern(s->c, "WM_STATE");
    const auto* res = xcb_get_extension_data(s->c, &xcb_res_id);
    if (res && res->present) {
      x11::Reply<xcb_res_query_version_reply_t> v(
          xcb_res_query_version_reply(s->c, xcb_res_query_version(s->c, 1, 2), nullptr));
      s->xres = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }
    if (!s->usable()) return nullptr;
    return s;
  }

  // The window manager's check window points to itself and _NET_SUPPORTED lists
  // _NET_ACTIVE_WINDOW: only then is _NET_ACTIVE_WINDOW worth reading.
  bool ewmh_active_window_supported() const {
    auto check =
        property_u32(x11::get_property(c, root, net_supporting_wm_check, XCB_ATOM_WINDOW, 4).get());
    if (!check || *check == XCB_WINDOW_NONE) return false;
    auto self = property_u32(
        x11::get_property(c, *check, net_supporting_wm_check, XCB_ATOM_WINDOW, 4).get());
    if (self != check) return false;
    auto supported = x11::get_property(c, root, net_supported, XCB_ATOM_ATOM, 64 * 1024);
    if (!supported || supported->format != 32) return false;
    auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(supported.get()));
    int n = xcb_get_property_value_length(supported.get()) / 4;
    return std::find(atoms, atoms + n, net_active_window) != atoms + n;
  }

  bool has_wm_state(xcb_window_t w) const {
    return x11::get_property(c, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 4) != nullptr;
  }

  // Parent and children of `w`; false when the window is gone.
  bool tree(xcb_window_t w, xcb_window_t& parent, std::vector<xcb_window_t>* children) const {
    x11::Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!t) return false;
    parent = t->parent;
    if (children) {
      auto* kids = xcb_query_tree_children(t.get());
      children->assign(kids, kids + xcb_query_tree_children_length(t.get()));
    }
    return true;
  }

  // Breadth-first search below `w` for a window with WM_STATE (as XmuClientWindow does).
  xcb_window_t client_below(xcb_window_t w) const {
    std::vector<xcb_window_t> level{w};
    for (int depth = 0; depth < kMaxWalkDepth && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t win : level) {
        std::vector<xcb_window_t> kids;
        xcb_window_t parent;
        if (!tree(win, parent, &kids)) continue;
        for (xcb_window_t k : kids) {
          if (has_wm_state(k)) return k;
        }
        next.insert(next.end(), kids.begin(), kids.end());
      }
      level = std::move(next);
    }
    return XCB_WINDOW_NONE;
  }

  // Without a window manager: the focus (or the window under the pointer), walked up to
  // the top-level window, then to the client window that carries WM_STATE.
  xcb_window_t focused_client() const {
    x11::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus) return XCB_WINDOW_NONE;
    xcb_window_t w = focus->focus;
    if (w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root) {
      x11::Reply<xcb_query_pointer_reply_t> pointer(
          xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
      w = pointer ? pointer->child : xcb_window_t{XCB_WINDOW_NONE};
    }
    if (w == XCB_WINDOW_NONE) return XCB_WINDOW_NONE;
    for (int depth = 0; depth < kMaxWalkDepth; ++depth) {
      if (has_wm_state(w)) return w;
      xcb_window_t parent;
      if (!tree(w, parent, nullptr)) return XCB_WINDOW_NONE;
      if (parent == root || parent == XCB_WINDOW_NONE) break;
      w = parent;
    }
    // `w` is now the top-level window; its client may sit below it, or be itself
    if (xcb_window_t client = client_below(w)) return client;
    return w;
  }

  xcb_window_t active() const {
    if (ewmh_active_window_supported()) {
      auto w =
          property_u32(x11::get_property(c, root, net_active_window, XCB_ATOM_WINDOW, 4).get());
      return w.value_or(XCB_WINDOW_NONE);
    }
    return focused_client();
  }

  std::string title(xcb_window_t w) const {
    auto net = x11::get_property(c, w, net_wm_name, utf8_string, kMaxTextBytes);
    if (auto text = property_bytes(net.get()); !text.empty()) return std::string(text);
    auto name = x11::get_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTextBytes);
    if (!name) return {};
    auto bytes = property_bytes(name.get());
    if (name->type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
    if (name->type == utf8_string) return std::string(bytes);
    if (name->type == compound_text) return compound_text_to_utf8(bytes);
    return {};
  }

  std::optional<std::uint32_t> pid_of(xcb_window_t w) const {
    // _NET_WM_PID names a process on the client's machine: use it only when that is this one
    auto machine = x11::get_property(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 1024);
    std::string_view host = property_bytes(machine.get());
    if (auto nul = host.find('\0'); nul != std::string_view::npos) host = host.substr(0, nul);
    if (host.empty() || host == local_host_name()) {
      auto pid = property_u32(x11::get_property(c, w, net_wm_pid, XCB_ATOM_CARDINAL, 4).get());
      if (pid && *pid > 0) return pid;
    }
    if (!xres) return std::nullopt;
    // the X-Resource extension knows the pid of local clients only
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    x11::Reply<xcb_res_query_client_ids_reply_t> ids(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!ids) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
      if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
      std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
      if (pid > 0) return pid;
    }
    return std::nullopt;
  }

  std::string app_name(xcb_window_t w) const {
    // WM_CLASS is "instance\0class\0"; the class names the application ("XTerm", "Firefox")
    auto cls = x11::get_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096);
    std::string_view bytes = property_bytes(cls.get());
    std::string_view instance = bytes.substr(0, bytes.find('\0'));
    std::string_view klass;
    if (instance.size() < bytes.size()) {
      klass = bytes.substr(instance.size() + 1);
      klass = klass.substr(0, klass.find('\0'));
    }
    if (!klass.empty()) return latin1_to_utf8(klass);
    if (!instance.empty()) return latin1_to_utf8(instance);
    if (auto pid = pid_of(w)) return process_name(*pid);
    return {};
  }
};

X11WindowProbe::X11WindowProbe(std::optional<std::string> display) : display_(std::move(display)) {}
X11WindowProbe::~X11WindowProbe() = default;

std::optional<ActiveWindow> X11WindowProbe::active_window() {
  std::lock_guard lock(mutex_);
  if (session_ && !session_->usable()) session_.reset();
  if (!session_) session_ = Session::open(display_);
  if (!session_) return std::nullopt;
  xcb_window_t w = session_->active();
  if (w == XCB_WINDOW_NONE) return std::nullopt;
  std::string title = session_->title(w);
  std::string app = session_->app_name(w);
  return make_active_window(title, app);
}

std::string process_name(std::uint32_t pid) {
  std::string comm;
  if (util::read_file("/proc/" + std::to_string(pid) + "/comm", comm)) return {};
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace quorvel::sensors
