#include "capture/x11_screen_source.hpp"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "diag/logger.hpp"
#include "util/fs.hpp"

namespace quorvel::capture {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::capture::screen"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The core protocol's error names, worded as Xlib words them: the system text that
// classification reads (BadAccess is the server's refusal).
std::string x_error_text(const xcb_generic_error_t* e) {
  if (!e) return "X request failed";
  switch (e->error_code) {
    case 1:
      return "X error: BadRequest (bad request code)";
    case 2:
      return "X error: BadValue (integer parameter out of range for operation)";
    case 3:
      return "X error: BadWindow (invalid Window parameter)";
    case 8:
      return "X error: BadMatch (invalid parameter attributes)";
    case 9:
      return "X error: BadDrawable (invalid Pixmap or Window parameter)";
    case 10:
      return "X error: BadAccess (attempt to access private resource denied)";
    case 11:
      return "X error: BadAlloc (insufficient resources for operation)";
    case 17:
      return "X error: BadImplementation (server does not implement operation)";
    default:
      return fmt::format("X error: code {}", e->error_code);
  }
}

struct Monitor {
  std::int32_t x;
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
  bool primary;
};

// BGRX (the server's 32-bit little-endian pixels) to RGBA with opaque alpha.
void bgrx_to_rgba(const std::uint32_t* src, std::uint8_t* dst_bytes, std::size_t pixels) {
  auto* dst = reinterpret_cast<std::uint32_t*>(dst_bytes);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t v = src[i];
    dst[i] = 0xff000000u | ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
  }
}

}  // namespace

// One shared memory segment attached to the server, large enough for the biggest monitor.
class ShmSegment {
 public:
  enum class Kind { Memfd, SysV };
  ShmSegment(xcb_connection_t* c, xcb_shm_seg_t id, void* addr, std::size_t size, Kind kind)
      : c_(c), id_(id), addr_(addr), size_(size), kind_(kind) {}
  ~ShmSegment() {
    xcb_shm_detach(c_, id_);
    xcb_flush(c_);
    if (kind_ == Kind::Memfd)
      ::munmap(addr_, size_);
    else
      ::shmdt(addr_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  xcb_shm_seg_t id() const { return id_; }
  const void* addr() const { return addr_; }
  std::size_t size() const { return size_; }
  Kind kind() const { return kind_; }

  // A memfd passed to the server (works in a private IPC namespace too).
  static std::unique_ptr<ShmSegment> with_memfd(xcb_connection_t* c, std::size_t size) {
    util::UniqueFd fd(::memfd_create("quorvel-screen", MFD_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return nullptr;
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) return nullptr;
    const xcb_shm_seg_t id = xcb_generate_id(c);
    // libxcb closes the descriptor it sends.
    Reply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_shm_attach_fd_checked(c, id, fd.release(), 0)));
    if (err) {
      ::munmap(addr, size);
      return nullptr;
    }
    return std::make_unique<ShmSegment>(c, id, addr, size, Kind::Memfd);
  }

  // A System V segment, marked for removal as soon as the server holds it.
  static std::unique_ptr<ShmSegment> with_sysv(xcb_connection_t* c, std::size_t size) {
    const int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid < 0) return nullptr;
    void* addr = ::shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t id = xcb_generate_id(c);
    Reply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_shm_attach_checked(c, id, static_cast<std::uint32_t>(shmid), 0)));
    ::shmctl(shmid, IPC_RMID, nullptr);
    if (err) {
      ::shmdt(addr);
      return nullptr;
    }
    return std::make_unique<ShmSegment>(c, id, addr, size, Kind::SysV);
  }

 private:
  xcb_connection_t* c_;
  xcb_shm_seg_t id_;
  void* addr_;
  std::size_t size_;
  Kind kind_;
};

struct X11ScreenSource::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint8_t root_depth = 0;
  std::uint16_t root_width = 0;
  std::uint16_t root_height = 0;
  bool pixels_bgrx = false;  // 32 bits a pixel, LSB first, red mask 0xff0000
  bool randr_monitors = false;
  bool shm = false;
  bool shm_fd = false;
  std::unique_ptr<ShmSegment> segment;
  std::string method;

  ~Connection() {
    segment.reset();
    if (c) xcb_disconnect(c);
  }

  static std::expected<std::unique_ptr<Connection>, CaptureError> open(const std::string& name);
  std::expected<std::vector<Monitor>, CaptureError> monitors();
  std::expected<void, CaptureError> grab(const Monitor& m, MonitorFrame& frame);
  const ShmSegment* segment_for(std::size_t size);
};

std::expected<std::unique_ptr<X11ScreenSource::Connection>, CaptureError>
X11ScreenSource::Connection::open(const std::string& name) {
  auto conn = std::make_unique<Connection>();
  int screen_number = 0;
  conn->c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (xcb_connection_has_error(conn->c))
    return std::unexpected(CaptureError::os("cannot connect to the X display"));
  const xcb_setup_t* setup = xcb_get_setup(conn->c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected(CaptureError::os("the X display has no screen"));
  const xcb_screen_t* screen = it.data;
  conn->root = screen->root;
  conn->root_depth = screen->root_depth;
  conn->root_width = screen->width_in_pixels;
  conn->root_height = screen->height_in_pixels;

  // The visual check: only 32-bit little-endian BGRX is converted.
  bool format_ok = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth)
      format_ok = f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
  bool visual_ok = false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != screen->root_depth) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual)
        visual_ok = v.data->red_mask == 0xff0000u && v.data->green_mask == 0xff00u &&
                    v.data->blue_mask == 0xffu;
  }
  conn->pixels_bgrx =
      format_ok && visual_ok && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn->c, &xcb_randr_id);
  if (randr && randr->present) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(conn->c, xcb_randr_query_version(conn->c, 1, 5), nullptr));
    conn->randr_monitors = v && (v->major_version > 1 || v->minor_version >= 5);
  }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn->c, &xcb_shm_id);
  if (shm && shm->present) {
    Reply<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(conn->c, xcb_shm_query_version(conn->c), nullptr));
    conn->shm = v != nullptr;
    conn->shm_fd = v && (v->major_version > 1 || v->minor_version >= 2);
  }
  return conn;
}

std::expected<std::vector<Monitor>, CaptureError> X11ScreenSource::Connection::monitors() {
  std::vector<Monitor> list;
  if (!randr_monitors) {
    // A server without RandR 1.5: the whole screen is the one monitor.
    list.push_back({0, 0, root_width, root_height, true});
    return list;
  }
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), &raw));
  Reply<xcb_generic_error_t> err(raw);
  if (!reply)
    return std::unexpected(classify_system_error(
        "list monitors", err ? x_error_text(err.get()) : "connection to the X server lost"));
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it))
    list.push_back(
        {it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
  return list;
}

const ShmSegment* X11ScreenSource::Connection::segment_for(std::size_t size) {
  if (!shm) return nullptr;
  if (segment && segment->size() >= size) return segment.get();
  segment.reset();
  if (shm_fd) segment = ShmSegment::with_memfd(c, size);
  if (!segment) segment = ShmSegment::with_sysv(c, size);
  if (!segment) shm = false;  // neither attaches here: plain GetImage from now on
  return segment.get();
}

std::expected<void, CaptureError> X11ScreenSource::Connection::grab(const Monitor& m,
                                                                    MonitorFrame& frame) {
  if (m.width == 0 || m.height == 0)
    return std::unexpected(CaptureError::os("monitor returned an empty image"));
  if (!pixels_bgrx)
    return std::unexpected(classify_system_error("capture monitor", "unsupported pixel format"));
  const std::size_t pixels = std::size_t{m.width} * m.height;
  const auto x = static_cast<std::int16_t>(m.x);
  const auto y = static_cast<std::int16_t>(m.y);
  const auto w = static_cast<std::uint16_t>(m.width);
  const auto h = static_cast<std::uint16_t>(m.height);

  if (const ShmSegment* seg = segment_for(pixels * 4)) {
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg->id(), 0),
        &raw));
    Reply<xcb_generic_error_t> err(raw);
    if (reply && reply->depth == root_depth && reply->size >= pixels * 4) {
      frame.width = m.width;
      frame.height = m.height;
      frame.rgba.resize(pixels * 4);
      bgrx_to_rgba(static_cast<const std::uint32_t*>(seg->addr()), frame.rgba.data(), pixels);
      method = seg->kind() == ShmSegment::Kind::Memfd ? "shm-memfd" : "shm-sysv";
      return {};
    }
    // fall through: GetImage gives the same area its own chance and its own error
  }
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, ~0u), &raw));
  Reply<xcb_generic_error_t> err(raw);
  if (!reply)
    return std::unexpected(classify_system_error(
        "capture monitor", err ? x_error_text(err.get()) : "connection to the X server lost"));
  const int length = xcb_get_image_data_length(reply.get());
  if (length < 0 || static_cast<std::size_t>(length) < pixels * 4)
    return std::unexpected(CaptureError::os("monitor returned an empty image"));
  frame.width = m.width;
  frame.height = m.height;
  frame.rgba.resize(pixels * 4);
  bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply.get())),
               frame.rgba.data(), pixels);
  method = "get-image";
  return {};
}

X11ScreenSource::X11ScreenSource(std::string display) : display_(std::move(display)) {}
X11ScreenSource::~X11ScreenSource() = default;

std::string X11ScreenSource::grab_method() const {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->method : std::string();
}

void X11ScreenSource::release_memory() {
  std::lock_guard lock(mutex_);
  if (connection_) connection_->segment.reset();
}

std::expected<void, CaptureError> X11ScreenSource::capture_frames(
    bool all_monitors, std::vector<MonitorFrame>& frames) {
  std::lock_guard lock(mutex_);
  try {
    auto result = capture_locked(all_monitors, frames);
    // A server that went away is connected again at the next capture.
    if (connection_ && xcb_connection_has_error(connection_->c)) connection_.reset();
    return result;
  } catch (...) {
    connection_.reset();
    return std::unexpected(CaptureError::os("screen capture failed unexpectedly"));
  }
}

std::expected<void, CaptureError> X11ScreenSource::capture_locked(
    bool all_monitors, std::vector<MonitorFrame>& frames) {
  if (!connection_) {
    auto opened = Connection::open(display_);
    if (!opened) return std::unexpected(opened.error());
    connection_ = std::move(*opened);
  }
  auto listed = connection_->monitors();
  if (!listed) return std::unexpected(listed.error());
  const std::vector<Monitor>& monitors = *listed;
  if (monitors.empty()) return std::unexpected(CaptureError::no_monitors());

  // The primary: the first flagged one, else the one nearest the origin (ties: earlier).
  std::size_t primary = monitors.size();
  for (std::size_t i = 0; i < monitors.size() && primary == monitors.size(); ++i)
    if (monitors[i].primary) primary = i;
  if (primary == monitors.size()) {
    primary = 0;
    auto distance = [](const Monitor& m) { return std::abs(m.x) + std::abs(m.y); };
    for (std::size_t i = 1; i < monitors.size(); ++i)
      if (distance(monitors[i]) < distance(monitors[primary])) primary = i;
  }
  std::vector<std::size_t> order{primary};
  if (all_monitors) {
    std::vector<std::size_t> sorted(monitors.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::ranges::stable_sort(sorted, [&](std::size_t a, std::size_t b) {
      return std::pair(monitors[a].x, monitors[a].y) < std::pair(monitors[b].x, monitors[b].y);
    });
    for (std::size_t i : sorted)
      if (i != primary) order.push_back(i);
  }

  if (frames.size() < order.size()) frames.resize(order.size());
  std::size_t taken = 0;
  for (std::size_t position = 0; position < order.size(); ++position) {
    auto grabbed = connection_->grab(monitors[order[position]], frames[taken]);
    if (grabbed) {
      ++taken;
      continue;
    }
    if (position == 0) return std::unexpected(grabbed.error());
    kLog.warn("a secondary monitor could not be captured; skipped", {{"monitor", position}});
  }
  frames.resize(taken);
  return {};
}

}  // namespace quorvel::capture
