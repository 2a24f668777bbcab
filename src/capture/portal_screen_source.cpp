#include "capture/portal_screen_source.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "capture/png_file.hpp"
#include "diag/logger.hpp"
#include "util/fs.hpp"

namespace quorvel::capture {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::capture::portal"};
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// --- the session bus and the portal's Request objects --------------------------------------

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
  void operator()(GUnixFDList* l) const { g_object_unref(l); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// A private connection: a ScreenCast session belongs to the connection that made it, so
// closing this connection ends anything a failed capture left open.
Owned<GDBusConnection> connect_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return Owned<GDBusConnection>(c);
}

std::string new_token() {
  static std::atomic<unsigned> counter{0};
  return "quorvel" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

struct Response {
  std::uint32_t code = 2;   // 0 success, 1 the user cancelled, 2 another end
  Owned<GVariant> results;  // a{sv}
};

// Calls a portal method that answers through a Request object and waits for its Response
// signal. `make_args` receives the handle token to put into the options. Nothing when the
// call failed or no answer came in time.
template <class MakeArgs>
std::optional<Response> portal_request(GDBusConnection* bus, const char* interface,
                                       const char* method, MakeArgs make_args,
                                       std::chrono::milliseconds timeout) {
  const std::string token = new_token();
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  Owned<GMainContext> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  std::optional<Response> response;
  auto on_response = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    auto* r = static_cast<std::optional<Response>*>(data);
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    *r = Response{code, Owned<GVariant>(results)};
  };
  // subscribed (match rule included) before the call, so an answer that comes at once is not
  // missed: the bus handles the rule before the call that follows it on this connection
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
  GError* error = nullptr;
  Owned<GVariant> reply(g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, interface, method, make_args(token.c_str()), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
  if (!reply) {
    kLog.warn("a portal call failed", {{"method", method}, {"error", error ? error->message : ""}});
    g_clear_error(&error);
  } else {
    const auto deadline = g_get_monotonic_time() + timeout.count() * 1000;
    while (!response && g_get_monotonic_time() < deadline) {
      // wake at least every 100 ms to look at the clock
      GSource* tick = g_timeout_source_new(100);
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context.get());
      g_main_context_iteration(context.get(), TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    if (!response) kLog.warn("a portal request got no answer in time", {{"method", method}});
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context.get());
  return response;
}

bool portal_offers(GDBusConnection* bus, const char* interface) {
  Owned<GVariant> reply(g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr));
  return reply != nullptr;
}

std::string lookup_string(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (dict && g_variant_lookup(dict, key, "&s", &s) && s) return s;
  return {};
}

// --- one frame of each stream over PipeWire ------------------------------------------------

struct StreamInfo {
  std::uint32_t node = 0;
  std::int32_t x = 0, y = 0;
};

struct Capture;

struct Stream {
  Capture* owner = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  bool have_format = false;
  bool done = false;
  MonitorFrame* frame = nullptr;
};

struct Capture {
  pw_thread_loop* loop = nullptr;
  std::vector<std::unique_ptr<Stream>> streams;
};

// The frame in the stream's format as RGBA, rows without padding.
bool copy_frame(const spa_video_info_raw& f, const spa_buffer* buffer, MonitorFrame& out) {
  const spa_data& d = buffer->datas[0];
  if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
    return false;
  const std::uint32_t w = f.size.width, h = f.size.height;
  if (w == 0 || h == 0) return false;
  const std::int32_t stride = d.chunk->stride ? d.chunk->stride : static_cast<std::int32_t>(w * 4);
  if (stride < static_cast<std::int32_t>(w * 4) ||
      static_cast<std::uint64_t>(d.chunk->offset) + std::uint64_t(stride) * (h - 1) + w * 4 >
          d.maxsize)
    return false;
  const bool swap = f.format == SPA_VIDEO_FORMAT_BGRx || f.format == SPA_VIDEO_FORMAT_BGRA;
  out.width = w;
  out.height = h;
  out.rgba.resize(std::size_t(w) * h * 4);
  const auto* src = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* s = src + std::size_t(stride) * row;
    std::uint8_t* o = out.rgba.data() + std::size_t(w) * 4 * row;
    for (std::uint32_t i = 0; i < w; ++i, s += 4, o += 4) {
      o[0] = swap ? s[2] : s[0];
      o[1] = s[1];
      o[2] = swap ? s[0] : s[2];
      o[3] = 255;
    }
  }
  return true;
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Stream*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  if (spa_format_video_raw_parse(param, &s->format) < 0) return;
  s->have_format = true;
  std::uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(s->stream, params, 1);
}

void on_process(void* data) {
  auto* s = static_cast<Stream*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (!b) return;
  if (!s->done && s->have_format && copy_frame(s->format, b->buffer, *s->frame)) {
    s->done = true;
    pw_thread_loop_signal(s->owner->loop, false);
  }
  pw_stream_queue_buffer(s->stream, b);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

// One frame from each node, in the given order; an error text when the first one fails.
std::expected<void, std::string> pipewire_frames(int remote_fd,
                                                 const std::vector<StreamInfo>& nodes,
                                                 std::vector<MonitorFrame>& frames,
                                                 std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { pw_init(nullptr, nullptr); });
  Capture cap;
  cap.loop = pw_thread_loop_new("quorvel-pipewire", nullptr);
  if (!cap.loop) return std::unexpected("could not start PipeWire");
  pw_thread_loop_lock(cap.loop);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(cap.loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect_fd(context, remote_fd, nullptr, 0) : nullptr;
  if (!core) close(remote_fd);
  frames.resize(nodes.size());
  bool started = core && pw_thread_loop_start(cap.loop) == 0;
  for (std::size_t i = 0; started && i < nodes.size(); ++i) {
    auto s = std::make_unique<Stream>();
    s->owner = &cap;
    s->frame = &frames[i];
    s->stream = pw_stream_new(core, "quorvel-capture",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s->stream) break;
    pw_stream_add_listener(s->stream, &s->listener, &kStreamEvents, s.get());
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    pw_stream_connect(
        s->stream, PW_DIRECTION_INPUT, nodes[i].node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    cap.streams.push_back(std::move(s));
  }
  if (started) {
    timespec deadline;
    pw_thread_loop_get_time(cap.loop, &deadline, timeout.count() * SPA_NSEC_PER_MSEC);
    auto all_done = [&] {
      return !cap.streams.empty() &&
             std::ranges::all_of(cap.streams, [](const auto& s) { return s->done; });
    };
    while (!all_done())
      if (pw_thread_loop_timed_wait_full(cap.loop, &deadline) != 0) break;
  }
  std::vector<bool> got;
  for (const auto& s : cap.streams) got.push_back(s->done);
  for (auto& s : cap.streams) pw_stream_destroy(s->stream);
  cap.streams.clear();
  if (core) pw_core_disconnect(core);
  if (context) pw_context_destroy(context);
  pw_thread_loop_unlock(cap.loop);
  pw_thread_loop_stop(cap.loop);
  pw_thread_loop_destroy(cap.loop);
  if (!started) return std::unexpected("could not connect to PipeWire");
  if (got.empty() || !got[0]) return std::unexpected("no frame arrived from the screen share");
  // a monitor that sent nothing in time is left out, as a secondary monitor that fails
  std::vector<MonitorFrame> kept;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i])
      kept.push_back(std::move(frames[i]));
    else
      kLog.warn("a secondary monitor could not be captured; skipped", {{"monitor", i}});
  }
  frames = std::move(kept);
  return {};
}

// The streams of a started ScreenCast session, primary first: the portal does not say which
// monitor is the main one, so it is the one whose origin is nearest to (0, 0); the others
// follow left to right, then top to bottom.
std::vector<StreamInfo> order_streams(GVariant* results, bool all_monitors) {
  std::vector<StreamInfo> streams;
  GVariant* list =
      results ? g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
  if (!list) return streams;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  guint32 node = 0;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
    StreamInfo s{node, 0, 0};
    g_variant_lookup(props, "position", "(ii)", &s.x, &s.y);
    streams.push_back(s);
    g_variant_unref(props);
  }
  g_variant_unref(list);
  std::stable_sort(streams.begin(), streams.end(), [](const StreamInfo& a, const StreamInfo& b) {
    return std::tie(a.x, a.y) < std::tie(b.x, b.y);
  });
  auto primary = std::ranges::min_element(streams, {}, [](const StreamInfo& s) {
    return std::abs(std::int64_t(s.x)) + std::abs(std::int64_t(s.y));
  });
  if (primary != streams.end()) std::rotate(streams.begin(), primary, primary + 1);
  if (!all_monitors && !streams.empty()) streams.resize(1);
  return streams;
}

// The Screenshot portal's call: no parent window, never a dialog of its own.
GVariant* screenshot_options(const char* token) {
  GVariantBuilder o;
  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token));
  g_variant_builder_add(&o, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  return g_variant_new("(sa{sv})", "", &o);
}

}  // namespace

// --- the grant -----------------------------------------------------------------------------

PortalGrant PortalGrant::load(const std::filesystem::path& file) {
  std::string text;
  if (util::read_file(file, text)) return {};
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  PortalGrant g;
  const auto state = j.value("state", "");
  if (state == "granted") g.state = State::Granted;
  if (state == "refused") g.state = State::Refused;
  if (auto t = j.find("restoreToken"); t != j.end() && t->is_string()) g.restore_token = *t;
  return g;
}

bool PortalGrant::save(const std::filesystem::path& file) const {
  nlohmann::json j;
  j["state"] = state == State::Granted   ? "granted"
               : state == State::Refused ? "refused"
                                         : "not-asked";
  j["restoreToken"] = restore_token;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return !util::atomic_write(file, j.dump() + "\n", 0600);  // the token is the user's own
}

PortalRoutes PortalRoutes::find() {
  auto bus = connect_session_bus();
  if (!bus) return {};
  return {portal_offers(bus.get(), kScreenCast), portal_offers(bus.get(), kScreenshot)};
}

PortalScreenSource::PortalScreenSource(PortalRoutes routes, Options options)
    : routes_(routes), options_(std::move(options)) {}

PortalGrant::State PortalScreenSource::grant_state() const {
  // the file is replaced whole, never written in place: no lock, so a report does not wait
  // for a portal dialog that is open
  return PortalGrant::load(options_.grant_file).state;
}

std::string PortalScreenSource::last_route() const {
  std::lock_guard lock(mutex_);
  return last_route_;
}

namespace {

// CreateSession, SelectSources (monitors, kept until revoked, restored from the token when
// there is one) and Start. Nothing when the portal could not be reached; otherwise the code
// of the step that ended it and, on success, the session and Start's results.
struct Started {
  std::uint32_t code = 2;
  std::string session;
  Owned<GVariant> results;
};

std::optional<Started> start_screencast(GDBusConnection* bus, const std::string& restore_token,
                                        std::chrono::milliseconds call_timeout,
                                        std::chrono::milliseconds dialog_timeout) {
  const std::string session_token = new_token();
  auto created = portal_request(
      bus, kScreenCast, "CreateSession",
      [&](const char* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token));
        g_variant_builder_add(&o, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        return g_variant_new("(a{sv})", &o);
      },
      call_timeout);
  if (!created) return std::nullopt;
  Started s;
  s.code = created->code;
  if (s.code != 0) return s;
  s.session = lookup_string(created->results.get(), "session_handle");
  if (s.session.empty()) return std::nullopt;
  auto selected = portal_request(
      bus, kScreenCast, "SelectSources",
      [&](const char* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token));
        g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
        g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&o, "{sv}", "persist_mode",
                              g_variant_new_uint32(kPersistUntilRevoked));
        if (!restore_token.empty())
          g_variant_builder_add(&o, "{sv}", "restore_token",
                                g_variant_new_string(restore_token.c_str()));
        return g_variant_new("(oa{sv})", s.session.c_str(), &o);
      },
      dialog_timeout);
  if (!selected) return std::nullopt;
  s.code = selected->code;
  if (s.code != 0) return s;
  auto started = portal_request(
      bus, kScreenCast, "Start",
      [&](const char* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(token));
        return g_variant_new("(osa{sv})", s.session.c_str(), "", &o);
      },
      dialog_timeout);
  if (!started) return std::nullopt;
  s.code = started->code;
  s.results = std::move(started->results);
  return s;
}

void close_session(GDBusConnection* bus, const std::string& session) {
  if (session.empty()) return;
  Owned<GVariant> r(g_dbus_connection_call_sync(
      bus, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
}

// The session's PipeWire connection, as a descriptor of ours; -1 when refused.
int open_pipewire_remote(GDBusConnection* bus, const std::string& session) {
  GUnixFDList* fds = nullptr;
  Owned<GVariant> reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, nullptr));
  Owned<GUnixFDList> list(fds);
  if (!reply || !fds) return -1;
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  return g_unix_fd_list_get(fds, index, nullptr);
}

}  // namespace

std::expected<void, std::string> PortalScreenSource::request() {
  std::lock_guard lock(mutex_);
  auto bus = connect_session_bus();
  if (!bus) return std::unexpected("no session bus");
  PortalGrant grant = PortalGrant::load(options_.grant_file);
  if (routes_.screencast) {
    // a fresh choice: the kept token (if any) is not offered, so the chooser shows
    auto started = start_screencast(bus.get(), {}, options_.call_timeout, options_.dialog_timeout);
    if (!started) return std::unexpected("the screen sharing portal did not answer");
    close_session(bus.get(), started->session);
    grant.state = started->code == 0 ? PortalGrant::State::Granted : PortalGrant::State::Refused;
    grant.restore_token =
        started->code == 0 ? lookup_string(started->results.get(), "restore_token") : "";
  } else if (routes_.screenshot) {
    // the Screenshot portal asks (or not) at its first use and keeps the answer itself
    auto answered = portal_request(bus.get(), kScreenshot, "Screenshot", screenshot_options,
                                   options_.dialog_timeout);
    if (!answered) return std::unexpected("the screenshot portal did not answer");
    grant.state = answered->code == 0 ? PortalGrant::State::Granted : PortalGrant::State::Refused;
    if (auto uri = lookup_string(answered->results.get(), "uri"); !uri.empty()) {
      if (gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
        std::filesystem::remove(file);  // the picture taken to ask is not kept
        g_free(file);
      }
    }
  } else {
    return std::unexpected("this desktop has no screen capture portal");
  }
  if (!grant.save(options_.grant_file)) return std::unexpected("could not keep the answer");
  kLog.info("screen sharing answered", {{"granted", grant.state == PortalGrant::State::Granted}});
  return {};
}

std::expected<void, CaptureError> PortalScreenSource::capture_frames(
    bool all_monitors, std::vector<MonitorFrame>& frames) {
  std::lock_guard lock(mutex_);
  PortalGrant grant = PortalGrant::load(options_.grant_file);
  if (grant.state != PortalGrant::State::Granted)
    return std::unexpected(CaptureError::permission_denied("screen sharing is not allowed"));
  auto bus = connect_session_bus();
  if (!bus) return std::unexpected(CaptureError::os("no session bus"));

  std::string why;
  if (routes_.screencast && !grant.restore_token.empty()) {
    auto started = start_screencast(bus.get(), grant.restore_token, options_.call_timeout,
                                    options_.dialog_timeout);
    if (started && started->code != 0) {
      // the grant was withdrawn (the desktop forgot the token and the user declined anew)
      close_session(bus.get(), started->session);
      grant = {PortalGrant::State::Refused, {}};
      grant.save(options_.grant_file);
      kLog.warn("screen sharing was refused; the permission is missing now");
      return std::unexpected(CaptureError::permission_denied("screen sharing was refused"));
    }
    if (started) {
      // each restore hands out the token for the next one
      if (auto next = lookup_string(started->results.get(), "restore_token"); !next.empty()) {
        grant.restore_token = next;
        grant.save(options_.grant_file);
      }
      auto nodes = order_streams(started->results.get(), all_monitors);
      const int fd = nodes.empty() ? -1 : open_pipewire_remote(bus.get(), started->session);
      std::expected<void, std::string> got = std::unexpected("the portal gave no stream");
      if (fd >= 0) got = pipewire_frames(fd, nodes, frames, options_.frame_timeout);
      close_session(bus.get(), started->session);
      if (got) {
        last_route_ = "screencast";
        kLog.debug("screenshot taken", {{"route", "screencast"}});
        return {};
      }
      why = got.error();
    } else {
      why = "the screen sharing portal did not answer";
    }
  }
  if (!routes_.screenshot)
    return std::unexpected(CaptureError::os(why.empty() ? "no screen capture portal" : why));
  if (!why.empty())
    kLog.debug("screen share gave no picture; the Screenshot portal takes it", {{"reason", why}});
  auto answered = portal_request(bus.get(), kScreenshot, "Screenshot", screenshot_options,
                                 options_.call_timeout);
  if (!answered) return std::unexpected(CaptureError::os("the screenshot portal did not answer"));
  if (answered->code != 0) {
    if (!routes_.screencast) {
      grant = {PortalGrant::State::Refused, {}};
      grant.save(options_.grant_file);
    }
    return std::unexpected(CaptureError::permission_denied("the screenshot was refused"));
  }
  const std::string uri = lookup_string(answered->results.get(), "uri");
  gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!file) return std::unexpected(CaptureError::os("the screenshot portal gave no file"));
  const std::string path = file;
  g_free(file);
  frames.resize(1);
  const bool loaded = load_png(path, frames[0]);
  std::filesystem::remove(path);  // the picture lives on only in the capture
  if (!loaded) return std::unexpected(CaptureError::os("the screenshot could not be read"));
  last_route_ = "screenshot";
  kLog.debug("screenshot taken", {{"route", "screenshot"}});
  return {};
}

}  // namespace quorvel::capture
