#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <glib-unix.h>

#include "app/background.hpp"
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/tracking.hpp"
#include "build_info.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "shell/assets.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"
#include "shell/notifier.hpp"
#include "shell/notify_body.hpp"
#include "shell/placement.hpp"
#include "shell/runtime_dir.hpp"
#include "shell/single_instance.hpp"
#include "shell/start_failure.hpp"
#include "shell/tray.hpp"
#include "shell/web_settings.hpp"
#include "shell/webview.hpp"
#include "state/data_dir_lock.hpp"
#include "state/external.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "util/http.hpp"
#include "util/time.hpp"

namespace quorvel::shell {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib"};
constexpr diag::Logger kShellLog{"quorvel_desktop_lib::shell"};
constexpr diag::Logger kTrayLog{"quorvel_desktop_lib::shell::tray"};

// The log line (into the log file where there is a folder for it), then the person who
// started the program is told, unless a test driver started it; the exit status is 1.
int could_not_start(const StartFailure& failure, bool automation) {
  std::optional<std::filesystem::path> log_dir;
  if (auto dirs = resolve_directories()) log_dir = dirs->log;
  diag::init(log_dir, build::kVersion);
  kLog.error("the app could not start", {{"error", failure.detail}});
  std::optional<std::filesystem::path> log_file;
  if (log_dir && std::filesystem::is_regular_file(*log_dir / "quorvel.log"))
    log_file = *log_dir / "quorvel.log";
  if (!automation && !tell_start_failure(start_failure_text(failure, log_file)))
    kLog.warn("the start failure could not be shown: no display and no notifications");
  return 1;
}

// The window's page is let go after the window has been hidden this long
// (QUORVEL_WINDOW_RELEASE_SECONDS: another number of seconds, 0 never).
constexpr std::chrono::seconds kReleaseAfter{120};

std::chrono::seconds release_delay() {
  const char* text = g_getenv("QUORVEL_WINDOW_RELEASE_SECONDS");
  if (!text || !*text) return kReleaseAfter;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < 0) return kReleaseAfter;
  return std::chrono::seconds(value);
}

// The page's address `at` (query dropped, screen kept), marked as a page built again, with an
// action for the page to carry out once it is up.
std::string page_address(const std::string& at, std::optional<std::string_view> action) {
  const auto hash = at.find('#');
  const std::string screen = hash == std::string::npos ? "" : at.substr(hash);
  std::string url = at.substr(0, std::min(hash, at.find('?'))) + "?resume";
  if (action) url += "&action=" + std::string(*action);
  return url + screen;
}

// The start of today on this computer's clock, in Unix ms.
std::int64_t local_day_start(std::int64_t now_ms) {
  const std::time_t now = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

// QUORVEL_TASK_REMINDER_SECONDS: the reminder's interval while no page exists, for the
// end-to-end suite only.
std::optional<std::chrono::milliseconds> reminder_every() {
  const char* text = g_getenv("QUORVEL_TASK_REMINDER_SECONDS");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::seconds(value);
}

std::string code_of(const BridgeError& e) {
  return std::string(e.code_name());
}

// The running program: the window, the tray, the notifier and the command surface around the
// Core. Shared with the callbacks that may outlive a step of run(); run() drops it after the
// main loop has ended.
// Memory goes back to the system rather than wait for the next use: the capture pipeline's
// pictures and the display server's segment (the next capture makes them again), and what
// malloc keeps on its free lists.
void give_back_memory(Core& core) {
  core.engine->release_capture_memory();
  malloc_trim(0);
}

class Shell final : public AppControl, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(bool automation) : automation_(automation) {}

  std::shared_ptr<Core> core;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Notifier> notifier;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<BackgroundDuties> duties;
  // Today's time for the tray's tooltip is read from the queue on a thread of its own, in
  // the order the snapshots came; it is ended (its last reads done) before the core goes.
  std::unique_ptr<util::WorkerPool> tray_reader =
      std::make_unique<util::WorkerPool>(1, "quorvel-tray");
  std::atomic<std::uint64_t> tray_order{0};
  std::uint64_t tray_applied = 0;  // main thread
  util::WorkerPool pool{4, "quorvel-command"};
  // How long the window stays hidden before its web view is let go; zero keeps it.
  std::chrono::seconds release_after{kReleaseAfter};

  // --- AppControl (any thread) ---------------------------------------------------------

  BridgeResult<void> show_window() override {
    return on_window("show", [](Shell& s) { s.show_on_main({}); });
  }
  BridgeResult<void> hide_window() override {
    return on_window("hide", [](Shell& s) { s.hide_on_main(); });
  }

  // --- the window and its page (main thread) -------------------------------------------

  // Shows the window, building its page again if it was let go: at the screen it was on,
  // with `action` for the page to carry out once it is up (what a tray item or the reminder
  // asked for while no page could hear it).
  void show_on_main(std::optional<std::string_view> action) {
    assert_main_thread();
    disarm_release();
    if (!window->has_view()) {
      kShellLog.info("window page built again");
      window->prepare_view();
      const std::string url = page_address(resume_at.value_or(kPageUrl), action);
      if (duties) {
        // the page loads once a refresh the core has in flight is done
        duties->set_page(true);
        pool.post([self = shared_from_this(), url] {
          self->duties->wait_for_refresh();
          post_to_main([self, url] {
            if (self->window && self->window->has_view()) self->window->load(url);
          });
        });
      } else {
        window->load(url);
      }
    }
    window->show();
  }

  void hide_on_main() {
    assert_main_thread();
    window->hide();
    arm_release();
  }

  // After the window has been hidden for a while its web view and processes end; the core
  // carries on what the page did in the background.
  void arm_release() {
    disarm_release();
    if (release_after.count() <= 0 || !window->has_view()) return;
    release_timer_ = g_timeout_add_seconds(
        static_cast<guint>(release_after.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Shell*>(data);
          self->release_timer_ = 0;
          self->release_page();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void disarm_release() {
    if (release_timer_) g_source_remove(release_timer_);
    release_timer_ = 0;
  }

  void release_page() {
    if (!window || window->visible() || !window->has_view()) return;
    if (auto at = window->release_view()) resume_at = *at;
    // what the view and its connections held, and what the last capture worked in while the
    // page was shown
    give_back_memory(*core);
    kShellLog.info("window page let go while hidden");
    if (duties) duties->set_page(false);
  }

  bool page_exists() const { return window && window->has_view(); }

  // An event no page heard: the core acts on what it must not lose.
  void undelivered(const std::string& name, const std::string&) {
    if (page_exists() || !duties) return;
    if (name == kEventName<AuthTokenNeeded>) duties->token_needed();
  }

  std::optional<std::string> resume_at;  // the page's address when it was let go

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
        kShellLog.warn("link not opened", {{"code", code_name(opened.error().bridge_code())}});
    });
  }

  void second_instance(std::vector<std::string> args) {
    post_to_main([self = shared_from_this(), args = std::move(args)]() mutable {
      if (self->window)
        self->show_on_main({});
      else
        kShellLog.warn("could not focus on second instance", {{"code", "INTERNAL"}});
      self->core->events->emit(SecondInstance{std::move(args)});
    });
  }

  // A tray menu item: the interface acts on it; the items that open a screen show the window
  // first. Without a page the core starts and stops tracking itself, and the items that need
  // a screen build the page again with the item for it to carry out.
  void tray_choice(TrayItem item) {
    auto emit = [this](TrayActionKind kind) { core->events->emit(TrayAction{kind}); };
    auto show = [this] {
      if (auto shown = show_window(); !shown)
        kTrayLog.warn("tray: show failed", {{"code", code_of(shown.error())}});
    };
    if (!page_exists() && duties) {
      switch (item) {
        case TrayItem::Show:
          show_on_main({});
          return;
        case TrayItem::Quit:
          quit_asked();
          return;
        case TrayItem::Start:
          pool.post([self = shared_from_this()] {
            if (self->duties->start_from_last_selection()) return;
            post_to_main([self] { self->show_on_main("start"); });
          });
          return;
        case TrayItem::Stop:
          pool.post([self = shared_from_this()] { self->duties->stop_tracking(); });
          return;
        case TrayItem::ChangeTask:
          show_on_main("change-task");
          return;
        case TrayItem::Settings:
          show_on_main("settings");
          return;
        case TrayItem::CheckUpdates:
          show_on_main("check-updates");
          return;
        case TrayItem::SignOut:
          show_on_main("sign-out");
          return;
      }
    }
    switch (item) {
      case TrayItem::Show:
        show();
        return;
      case TrayItem::Quit:
        quit_asked();
        return;
      case TrayItem::Start:
        emit(TrayActionKind::Start);
        return;
      case TrayItem::Stop:
        emit(TrayActionKind::Stop);
        return;
      case TrayItem::SignOut:
        emit(TrayActionKind::SignOut);
        return;
      case TrayItem::ChangeTask:
        show();
        emit(TrayActionKind::ChangeTask);
        return;
      case TrayItem::Settings:
        show();
        emit(TrayActionKind::Settings);
        return;
      case TrayItem::CheckUpdates:
        show();
        emit(TrayActionKind::CheckUpdates);
        return;
    }
  }

  // The tray's Quit: while tracking runs it asks first, in a dialog of the shell's own (the
  // page may not exist, and a hidden window's dialog would not be seen).
  void quit_asked() {
    assert_main_thread();
    const auto state = core->engine->snapshot().state;
    if (!is_running(state)) {
      quit_app();
      return;
    }
    if (quit_question_) {
      gtk_window_present(GTK_WINDOW(quit_question_));
      return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                               "%s", "Tracking stops. Quit Quorvel?");
    gtk_window_set_title(GTK_WINDOW(dialog), "Quit Quorvel");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Quit",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    quit_question_ = dialog;
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       self->quit_question_ = nullptr;
                       gtk_widget_destroy(GTK_WIDGET(d));
                       if (response == GTK_RESPONSE_ACCEPT) self->quit_app();
                     }),
                     this);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  bool automation() const { return automation_; }

 private:
  // Shows or hides the window on the main thread, from any thread.
  BridgeResult<void> on_window(std::string_view what, void (*change)(Shell&)) {
    auto done = call_on_main<bool>([this, change] {
      if (!window) return false;
      change(*this);
      return true;
    });
    if (!done)
      return bridge_error(ErrorCode::Internal,
                          std::string(what) + ": the main loop is not running");
    if (!*done) return bridge_error(ErrorCode::Internal, "main window missing");
    return {};
  }

  bool automation_;
  guint release_timer_ = 0;
  GtkWidget* quit_question_ = nullptr;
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
  log_placement(*plan);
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

// The data folder belongs to this copy, or the copy that holds it has our arguments.
struct DataFolderClaim {
  std::filesystem::path runtime;  // the private runtime folder (socket, tray icons)
  std::filesystem::path socket;   // the single-instance socket of this data folder
  std::shared_ptr<state::DataDirLock> lock;
};
struct HandedOver {};  // a running copy took the arguments: this one ends with status 0
constexpr std::chrono::seconds kHandOverTimeout{5};

std::expected<std::variant<DataFolderClaim, HandedOver>, StartFailure> claim_data_folder(
    const std::vector<std::string>& args, bool automation) {
  auto dirs = resolve_directories();
  if (!dirs) return std::unexpected(StartFailure{StartFailureKind::NoHome, dirs.error()});
  auto runtime = runtime_dir();
  if (!runtime)
    return std::unexpected(
        StartFailure{StartFailureKind::RuntimeFolder, "runtime directory: " + runtime.error()});
  auto socket = instance_socket_path(*runtime, dirs->data);
  auto lock = state::DataDirLock::acquire(dirs->data);
  if (lock)
    return DataFolderClaim{*runtime, socket,
                           std::make_shared<state::DataDirLock>(std::move(*lock))};
  const bool held = lock.error().kind() == state::DataDirLockError::Kind::Held;
  // Where no data folder can be made there is nothing to share: set-up starts without the
  // lock, and the capture queue says it is unavailable.
  if (!held && !std::filesystem::is_directory(dirs->data))
    return DataFolderClaim{*runtime, socket, nullptr};
  // under automation the driver must get a fresh program, never a hand-over
  if (!held || automation)
    return std::unexpected(
        StartFailure{held ? StartFailureKind::DataFolderHeld : StartFailureKind::DataFolder,
                     lock.error().display()});
  // The first copy may still be between its lock and its socket: give it a moment, but a few
  // seconds in all; a copy that does not take the arguments by then is not waited for.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kHandOverTimeout;
  std::expected<void, std::string> forwarded;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    forwarded = forward_to_running(socket, args, std::max(left, std::chrono::milliseconds(1)));
    if (forwarded || Clock::now() >= deadline) break;
    g_usleep(100'000);
  }
  if (forwarded) return HandedOver{};
  return std::unexpected(StartFailure{StartFailureKind::DataFolderHeld,
                                      lock.error().display() + " (" + forwarded.error() + ")"});
}

// The program's mark as the windows' icon; the tray tints the same picture.
std::expected<RgbaImage, std::string> set_window_icon() {
  auto mark = decode_png(tray_mark_png());
  if (!mark) return mark;
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
      mark->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(mark->width),
      static_cast<int>(mark->height), static_cast<int>(mark->width * 4), nullptr, nullptr));
  gtk_window_set_default_icon(icon.get());
  return mark;
}

// The main window exists before set-up, as the page's bridge waits for the core.
void open_window(Shell& shell) {
  Shell* raw = &shell;
  shell.window = std::make_unique<MainWindow>(
      MainWindow::Options{.automation = shell.automation()},
      MainWindow::Handlers{
          .close_requested = [raw] { raw->close_requested(); },
          .focused = [raw] { raw->focused(); },
          .open_link = [raw](std::string uri) { raw->open_link(std::move(uri)); },
          .undelivered = [raw](const std::string& name,
                               const std::string& payload) { raw->undelivered(name, payload); }});
  if (shell.automation()) {
    g_signal_connect(webkit_web_view_get_context(shell.window->view()), "automation-started",
                     G_CALLBACK(on_automation_started), raw);
  }
}

// The tray follows every tracker-state event.
void add_tray(const std::shared_ptr<Shell>& shell, const std::filesystem::path& runtime,
              std::expected<RgbaImage, std::string> mark) {
  std::optional<RgbaImage> base;
  if (mark)
    base = std::move(*mark);
  else
    kTrayLog.warn("tray icon not decodable; using the window icon", {{"error", mark.error()}});
  Shell* raw = shell.get();
  shell->tray = Tray::create(shell->core->engine->snapshot(), runtime, std::move(base),
                             [raw](TrayItem item) { raw->tray_choice(item); });
  // Today's time comes from the queue, off the main thread; a refresh that finishes after a
  // newer one is dropped.
  shell->core->events->set_tray_refresh(
      [weak = std::weak_ptr(shell)](const TrackerSnapshot& snapshot) {
        if (!main_loop_running()) return false;
        auto s = weak.lock();
        if (!s) return false;
        const auto order = ++s->tray_order;
        if (!s->tray_reader) return false;
        s->tray_reader->post([weak, snapshot, order] {
          auto s = weak.lock();
          if (!s) return;
          std::optional<std::uint64_t> today;
          if (auto who = s->core->credentials.who()) {
            if (auto t = s->core->queue->time_today(who->first, who->second,
                                                    local_day_start(util::now_ms())))
              today = t->minutes;
          }
          post_to_main([weak, snapshot, today, order] {
            auto s = weak.lock();
            if (!s || !s->tray || order < s->tray_applied) return;
            s->tray_applied = order;
            s->tray->refresh(snapshot, today);
          });
        });
        return true;
      });
}

// "Screenshot taken" after each capture, unless the user turned it off; the hook holds the
// core weakly.
void add_capture_notification(Shell& shell) {
  shell.core->engine->set_capture_hook(
      [weak = std::weak_ptr(shell.core), notifier = shell.notifier.get(),
       duties = std::weak_ptr(shell.duties)](const CaptureSummary&, const TrackingTarget& target) {
        auto core = weak.lock();
        if (!core) return;
        // Hidden without a page, what the capture worked in goes back rather than wait minutes
        // for the next capture.
        if (auto d = duties.lock(); d && !d->page_present()) give_back_memory(*core);
        if (core->preferences->get().hide_capture_notifications) return;
        notifier->show(std::string(kCaptureNotificationTitle),
                       capture_notification_body(target.project_name, target.task_label));
      });
}

// The background duties run in the core, page or not; they look again whenever the tracker,
// the preferences or the session (its queue status) change. The reminder asks the page for
// the task, or builds the page again to ask.
void add_background_duties(const std::shared_ptr<Shell>& shell,
                           std::shared_ptr<util::HttpClient> http) {
  shell->release_after = release_delay();
  shell->duties = std::make_shared<BackgroundDuties>(
      shell->core, std::move(http),
      BackgroundDuties::Hooks{.reminder =
                                  [weak = std::weak_ptr(shell)] {
                                    post_to_main([weak] {
                                      auto s = weak.lock();
                                      if (!s || !s->window) return;
                                      if (s->page_exists()) {
                                        s->core->events->emit(TaskReminderDue{});
                                        s->show_on_main({});
                                      } else {
                                        s->show_on_main("reminder");
                                      }
                                    });
                                  }},
      BackgroundDuties::Options{.reminder_every = reminder_every()});
  shell->core->duties = shell->duties;
  shell->core->events->set_watch([duties = std::weak_ptr(shell->duties)](std::string_view name) {
    if (name != kEventName<TrackerSnapshot> && name != kEventName<state::DesktopPreferences> &&
        name != kEventName<QueueStatus>)
      return;
    if (auto d = duties.lock()) d->wake();
  });
  shell->duties->start();
}

// From here on the page's commands reach the core.
void open_commands(const std::shared_ptr<Shell>& shell) {
  shell->core->app_control = shell;
  shell->dispatcher = std::make_shared<CommandDispatcher>(shell->core, shell->pool);
  shell->window->attach(shell->dispatcher);
  shell->window->load();
}

// After the main loop: the core's shutdown (once, whatever path ended the loop), then every
// hook into the shell is cut before the shell's parts go, the window last but the notifier.
void close_down(Shell& shell, std::unique_ptr<InstanceListener> listener) {
  shell.at_exit();
  shell.core->events->set_watch({});
  if (shell.duties) shell.duties->stop();
  shell.disarm_release();
  shell.core->engine->set_capture_hook({});
  shell.core->events->set_tray_refresh({});
  shell.tray_reader.reset();
  shell.core->app_control.reset();
  listener.reset();
  shell.tray.reset();
  shell.window.reset();
  shell.notifier.reset();
  notify_uninit();
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // before anything else: no display, no data folder, no hand-over to a running copy
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("version %.*s\n", static_cast<int>(build::kVersion.size()), build::kVersion.data());
    return 0;
  }
  const bool automation = std::find(args.begin() + 1, args.end(), "--automation") != args.end();
  // WebKit opens a remote inspector port whenever this is set; only a test driver may.
  if (!automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  // the environment is changed here, before any thread could read it
  skip_dmabuf_renderer();
  g_set_prgname("quorvel");
  g_set_application_name("Quorvel");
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

  // One copy per data folder: a second start hands its arguments to the first and ends.
  auto claim = claim_data_folder(args, automation);
  if (!claim) return could_not_start(claim.error(), automation);
  if (std::holds_alternative<HandedOver>(*claim)) return 0;
  auto& folder = std::get<DataFolderClaim>(*claim);

  if (!gtk_init_check(&argc, &argv))
    return could_not_start(
        {StartFailureKind::NoDisplay, "no display: GTK could not be initialised"}, automation);

  auto shell = std::make_shared<Shell>(automation);
  auto listener = InstanceListener::start(
      folder.socket, [weak = std::weak_ptr(shell)](std::vector<std::string> forwarded) {
        if (auto s = weak.lock()) s->second_instance(std::move(forwarded));
      });
  if (!listener)
    return could_not_start(
        {StartFailureKind::SingleInstance, "single instance: " + listener.error()}, automation);

  shell->notifier = std::make_unique<Notifier>();
  auto mark = set_window_icon();
  open_window(*shell);

  auto http = util::HttpClient::create({.user_agent = std::string(build::kUserAgent)});
  if (!http) {
    shell->window.reset();
    return could_not_start({StartFailureKind::SetUp, "could not build the HTTP client"},
                           automation);
  }
  auto core = setup({.channel = std::string(build::kChannel),
                     .delivery = shell->window->delivery(),
                     .shell_hooks = desktop_shell_hooks(),
                     .data_lock = std::move(folder.lock),
                     .http = *http});
  if (!core) {
    shell->window.reset();  // the dialog stands alone, not beside an empty window
    return could_not_start({StartFailureKind::SetUp, core.error()}, automation);
  }
  shell->core = *core;
  add_background_duties(shell, *http);

  place_main_window(shell->window->window());
  add_tray(shell, folder.runtime, std::move(mark));
  add_capture_notification(*shell);
  open_commands(shell);
  // set-up is done: an update that brought this program has started well (files: off the
  // main thread)
  shell->pool.post([] { confirm_healthy_start(); });

  signals.shell = shell.get();
  if (signals.pending) shell->quit_app();

  set_main_loop_running(true);
  gtk_main();
  set_main_loop_running(false);

  close_down(*shell, std::move(*listener));
  return 0;
}

}  // namespace quorvel::shell
