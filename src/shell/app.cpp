#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <glib-unix.h>

#include "build_info.hpp"
#include "commands.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "lib.hpp"
#include "shell/assets.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"
#include "shell/notifier.hpp"
#include "shell/notify_body.hpp"
#include "shell/placement.hpp"
#include "shell/runtime_dir.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/webview.hpp"
#include "state/data_dir_lock.hpp"
#include "state/external.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "tracking.hpp"

namespace quorvel::shell {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib"};
constexpr diag::Logger kShellLog{"quorvel_desktop_lib::shell"};
constexpr diag::Logger kTrayLog{"quorvel_desktop_lib::shell::tray"};

int could_not_start(const std::string& error) {
  diag::init(std::nullopt, build::kVersion);
  kLog.error("the app could not start", {{"error", error}});
  return 1;
}

std::string code_of(const BridgeError& e) {
  return std::string(e.code_name());
}

// The running program. Lives on run()'s stack until the main loop has ended.
class Shell final : public AppControl, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(bool automation) : automation_(automation) {}

  std::shared_ptr<Core> core;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Notifier> notifier;
  std::shared_ptr<CommandDispatcher> dispatcher;
  util::WorkerPool pool{4, "quorvel-command"};

  // --- AppControl (any thread) ---------------------------------------------------------

  BridgeResult<void> show_window() override {
    auto shown = call_on_main<bool>([this] {
      if (!window) return false;
      window->show();
      return true;
    });
    if (!shown) return bridge_error(ErrorCode::Internal, "show: the main loop is not running");
    if (!*shown) return bridge_error(ErrorCode::Internal, "main window missing");
    return {};
  }

  BridgeResult<void> hide_window() override {
    auto hidden = call_on_main<bool>([this] {
      if (!window) return false;
      window->hide();
      return true;
    });
    if (!hidden) return bridge_error(ErrorCode::Internal, "hide: the main loop is not running");
    if (!*hidden) return bridge_error(ErrorCode::Internal, "main window missing");
    return {};
  }

  BridgeResult<void> quit() override {
    quit_sequence();
    return {};
  }

  // --- quitting ------------------------------------------------------------------------

  // The quit sequence on its own thread, so the main loop keeps running meanwhile.
  void quit_app() {
    std::lock_guard lock(quit_threads_mutex_);
    quit_threads_.emplace_back([self = shared_from_this()] { self->quit_sequence(); });
  }

  // Runs the core's shutdown once, whoever asks first; a second path waits for the first
  // instead of ending the process under it.
  void prepare_once(const char* failure_message) {
    std::call_once(prepared_, [&] {
      quitting_ = true;
      kShellLog.info("quitting");
      if (auto done = prepare_quit(*core); !done)
        kShellLog.warn(failure_message, {{"code", code_of(done.error())}});
    });
  }

  void quit_sequence() {
    prepare_once("prepare_quit failed");
    post_to_main([] { gtk_main_quit(); });
  }

  // The event loop has ended: cover exits that did not pass through quit_app.
  void at_exit() {
    prepare_once("prepare_quit at exit failed");
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(quit_threads_mutex_);
      threads.swap(quit_threads_);
    }
    for (auto& t : threads) t.join();
  }

  // --- window events (main thread) -----------------------------------------------------

  void close_requested() {
    pool.post([self = shared_from_this()] {
      // unreadable preferences come back as the defaults, which hide the window
      if (self->core->preferences->get().minimize_to_tray) {
        if (auto hidden = self->hide_window(); !hidden)
          kShellLog.warn("could not hide the window", {{"code", code_of(hidden.error())}});
      } else {
        self->quit_app();
      }
    });
  }

  void focused() {
    pool.post([core = core] { core->permissions->recheck(); });
  }

  void open_link(std::string uri) {
    pool.post([core = core, uri = std::move(uri)] {
      auto opened =
          state::open_external(uri, is_development_channel(core->channel), *core->url_opener);
      // the URL itself is never logged
      if (!opened)
        kShellLog.warn("link not opened", {{"code", opened.error().to_bridge().code_name()}});
    });
  }

  void second_instance(std::vector<std::string> args) {
    post_to_main([self = shared_from_this(), args = std::move(args)]() mutable {
      if (self->window)
        self->window->show();
      else
        kShellLog.warn("could not focus on second instance", {{"code", "INTERNAL"}});
      self->core->events->emit(SecondInstance{std::move(args)});
    });
  }

  void tray_choice(const std::string& id) {
    auto emit = [this](TrayActionKind kind) { core->events->emit(TrayAction{kind}); };
    auto show_then = [this, &emit](TrayActionKind kind) {
      if (auto shown = show_window(); !shown)
        kTrayLog.warn("tray: show failed", {{"code", code_of(shown.error())}});
      emit(kind);
    };
    if (id == "show") {
      if (auto shown = show_window(); !shown)
        kTrayLog.warn("tray: show failed", {{"code", code_of(shown.error())}});
    } else if (id == "quit") {
      quit_app();
    } else if (id == "start") {
      emit(TrayActionKind::Start);
    } else if (id == "stop") {
      emit(TrayActionKind::Stop);
    } else if (id == "sign-out") {
      emit(TrayActionKind::SignOut);
    } else if (id == "change-task") {
      show_then(TrayActionKind::ChangeTask);
    } else if (id == "settings") {
      show_then(TrayActionKind::Settings);
    } else if (id == "check-updates") {
      show_then(TrayActionKind::CheckUpdates);
    }
  }

  bool automation() const { return automation_; }

 private:
  bool automation_;
  std::atomic<bool> quitting_{false};
  std::once_flag prepared_;
  std::mutex quit_threads_mutex_;
  std::vector<std::thread> quit_threads_;
};

// Fits the window into the usable height of its monitor.
void place_main_window(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor =
      gdk_window && display ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) return;
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle work_area;
  gdk_monitor_get_workarea(monitor, &work_area);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  auto plan = plan_placement({.scale = scale,
                              .work_area_height = work_area.height * scale,
                              .outer_height = std::max(frame.height, height) * scale,
                              .inner_width = width * scale,
                              .inner_height = height * scale});
  if (!plan) return;
  diag::Logger{diag::kDiagTarget}.info("window placement",
                                       {{"work_area_height", plan->work_area_height},
                                        {"window_height", plan->window_height},
                                        {"scale_percent", plan->scale_percent}});
  if (!plan->new_inner_height) return;
  const int new_width = static_cast<int>(*plan->new_inner_width);
  const int new_height = static_cast<int>(*plan->new_inner_height);
  gtk_window_resize(window, new_width, new_height);
  const int chrome = std::max(frame.height - height, 0);
  gtk_window_move(window, work_area.x + (work_area.width - new_width) / 2,
                  work_area.y + (work_area.height - (new_height + chrome)) / 2);
}

// SIGTERM and SIGINT are caught from the first moment; one that arrives before the main loop
// runs is acted on as soon as it does.
struct QuitSignals {
  Shell* shell = nullptr;
  bool pending = false;
};

gboolean on_quit_signal(gpointer data) {
  auto* signals = static_cast<QuitSignals*>(data);
  if (signals->shell && signals->shell->core)
    signals->shell->quit_app();
  else
    signals->pending = true;
  return G_SOURCE_CONTINUE;
}

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<Shell*>(data)->window->view());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quorvel");
  webkit_application_info_set_version(info, build::kVersionMajor, build::kVersionMinor,
                                      build::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") automation = true;
  // WebKit opens a remote inspector port whenever this is set; only a test driver may.
  if (!automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_set_prgname("quorvel");
  // a quit request from the system or the terminal takes the quit path
  QuitSignals signals;
  struct Sources {
    guint term, intr;
    ~Sources() {
      g_source_remove(term);
      g_source_remove(intr);
    }
  } sources{g_unix_signal_add(SIGTERM, on_quit_signal, &signals),
            g_unix_signal_add(SIGINT, on_quit_signal, &signals)};
  g_set_application_name("Quorvel");

  // 1. one copy per data folder: a second start hands its arguments to the first and ends
  auto dirs = resolve_directories();
  if (!dirs) return could_not_start(dirs.error());
  auto runtime = runtime_dir();
  if (!runtime) return could_not_start("runtime directory: " + runtime.error());
  const auto socket = instance_socket_path(*runtime, dirs->data);
  auto lock = state::DataDirLock::acquire(dirs->data);
  if (!lock) {
    // under automation the driver must get a fresh program, never a hand-over
    if (lock.error().kind() == state::DataDirLockError::Kind::Held && !automation) {
      // the first copy may still be between its lock and its socket: give it a moment
      std::expected<void, std::string> forwarded;
      for (int attempt = 0; attempt < 20; ++attempt) {
        forwarded = forward_to_running(socket, args);
        if (forwarded) return 0;
        g_usleep(100'000);
      }
      return could_not_start(lock.error().display() + " (" + forwarded.error() + ")");
    }
    return could_not_start(lock.error().display());
  }
  auto data_lock = std::make_shared<state::DataDirLock>(std::move(*lock));

  if (!gtk_init_check(&argc, &argv))
    return could_not_start("no display: GTK could not be initialised");

  auto shell = std::make_shared<Shell>(automation);
  auto listener =
      InstanceListener::start(socket, [weak = std::weak_ptr(shell)](std::vector<std::string> a) {
        if (auto s = weak.lock()) s->second_instance(std::move(a));
      });
  if (!listener) return could_not_start("single instance: " + listener.error());

  // 4. the notification facility
  shell->notifier = std::make_unique<Notifier>();

  // The main window exists before set-up, as the page's bridge waits for the core.
  auto mark = decode_png(tray_mark_png());
  if (mark) {
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
        mark->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(mark->width),
        static_cast<int>(mark->height), static_cast<int>(mark->width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  Shell* raw = shell.get();
  shell->window = std::make_unique<MainWindow>(
      MainWindow::Options{.automation = automation},
      MainWindow::Handlers{
          .close_requested = [raw] { raw->close_requested(); },
          .focused = [raw] { raw->focused(); },
          .open_link = [raw](std::string uri) { raw->open_link(std::move(uri)); }});
  if (automation) {
    g_signal_connect(webkit_web_view_get_context(shell->window->view()), "automation-started",
                     G_CALLBACK(on_automation_started), raw);
  }

  // 5. set-up
  auto core = setup({.channel = std::string(build::kChannel),
                     .delivery = shell->window->delivery(),
                     .shell_hooks = desktop_shell_hooks(),
                     .data_lock = std::move(data_lock)});
  if (!core) return could_not_start(core.error());
  shell->core = *core;

  // 20. placement
  place_main_window(shell->window->window());

  // 21. the tray, refreshed with every tracker-state event
  std::optional<RgbaImage> base;
  if (mark) {
    base = std::move(*mark);
  } else {
    kTrayLog.warn("tray icon not decodable; using the window icon", {{"error", mark.error()}});
  }
  shell->tray = Tray::create(shell->core->engine->snapshot(), *runtime, std::move(base),
                             [raw](const std::string& id) { raw->tray_choice(id); });
  shell->core->events->set_tray_refresh(
      [weak = std::weak_ptr(shell)](const TrackerSnapshot& snapshot) {
        if (!main_loop_running()) return false;
        post_to_main([weak, snapshot] {
          if (auto s = weak.lock(); s && s->tray) s->tray->refresh(snapshot);
        });
        return true;
      });

  // 19. the capture notification; the hook holds the core weakly
  shell->core->engine->set_capture_hook(
      [weak = std::weak_ptr(shell->core), notifier = shell->notifier.get()](
          const CaptureSummary&, const TrackingTarget& target) {
        auto core = weak.lock();
        if (!core) return;
        if (core->preferences->get().hide_capture_notifications) return;
        notifier->show(std::string(kCaptureNotificationTitle),
                       capture_notification_body(target.project_name, target.task_label));
      });

  // 23. from here on commands reach the core
  shell->core->app_control = shell;
  shell->dispatcher = std::make_shared<CommandDispatcher>(shell->core, shell->pool);
  shell->window->attach(shell->dispatcher);
  shell->window->load();

  signals.shell = raw;
  if (signals.pending) raw->quit_app();

  set_main_loop_running(true);
  gtk_main();
  set_main_loop_running(false);

  shell->at_exit();
  shell->core->engine->set_capture_hook({});
  shell->core->events->set_tray_refresh({});
  shell->core->app_control.reset();
  listener->reset();
  shell->tray.reset();
  shell->window.reset();
  shell->notifier.reset();
  notify_uninit();
  return 0;
}

}  // namespace quorvel::shell
