#pragma once
// Core: the one application state record. Created once during set-up and shared by every
// command, background loop and the capture hook; never replaced.
//
// The threads of the program and what each owns (names as `top` and the logs show them):
//   main                GTK's main loop: the window, the web view, the tray and its menu.
//                       Nothing else touches GTK or WebKit (shell/main_thread.hpp checks it).
//                       In quorvel-bridge: reads request lines and writes answers.
//   quorvel-command x4  command bodies; answers go back to the page through the main loop
//   quorvel-sched       the scheduler: interval ends and the capture tick (screenshot,
//                       encoding, queue insert)
//   quorvel-uploader    the upload loop: one queued capture at a time to the API
//   quorvel-network     the connectivity monitor's checks
//   quorvel-netwatch    the rtnetlink watcher; wakes the monitor on a network change
//   quorvel-diag        the diagnostics sender: the report buffer to the API each minute
//   quorvel-input-tap   XInput2 raw events into the keyboard and mouse counters
//   quorvel-keychain    the keychain's operations, one after another, in order
//   quorvel-instance    the single-instance socket: a second start's arguments
//   quorvel-notify      the capture notification, off the scheduler's thread
//   quorvel-opener      one per opened link: waits for xdg-open and reaps it
//   quorvel-duties      the background duties: heartbeat, configuration, automatic update,
//                       task reminder, and the token refresh while no page exists
//   quorvel-tray        today's time for the tray's tooltip, read from the queue
//   (unnamed)           the start-on-login sync at launch, once
// Locks are held only for copies and small updates, never across I/O.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "bridge/error.hpp"
#include "bridge/events.hpp"
#include "queue/capture_queue.hpp"
#include "queue/upload_ports.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace quorvel::reports {
class ReportSender;
}
namespace quorvel::update {
class Updater;
}
namespace quorvel::engine {
class TrackingEngine;
class Scheduler;
}  // namespace quorvel::engine

namespace quorvel::sensors {
class NetworkWatcher;
}

namespace quorvel {

namespace state {
class AppInfoService;
class PreferencesStore;
class SessionStore;
class PermissionsService;
class ShellHooks;
class UrlOpener;
class DataDirLock;
class LastStopStore;
}  // namespace state

struct Directories {
  std::filesystem::path data;                // $XDG_DATA_HOME/com.quorvel.desktop
  std::filesystem::path config;              // $XDG_CONFIG_HOME/com.quorvel.desktop
  std::optional<std::filesystem::path> log;  // $XDG_STATE_HOME/com.quorvel.desktop
};

// The credentials slot: set by auth_set, emptied by auth_clear.
class CredentialsSlot {
 public:
  std::optional<CoreAuth> get() const {
    std::lock_guard lock(mutex_);
    return auth_;
  }
  void set(std::optional<CoreAuth> auth) {
    std::lock_guard lock(mutex_);
    auth_ = std::move(auth);
  }
  // The signed-in user's and organisation's ids, without copying the token.
  std::optional<std::pair<std::string, std::string>> who() const {
    std::lock_guard lock(mutex_);
    if (!auth_) return std::nullopt;
    return std::pair{auth_->user_id, auth_->organisation_id};
  }
  // The signed-in user's id, without copying the token.
  std::optional<std::string> user_id() const {
    std::lock_guard lock(mutex_);
    if (!auth_) return std::nullopt;
    return auth_->user_id;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CoreAuth> auth_;
};

// What the commands need of the windowed shell: the main window and the quit sequence.
// Absent in the headless bridge, whose window commands answer that they are not available.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Callable from any thread; the shell does the work on its main thread.
  virtual BridgeResult<void> show_window() = 0;
  virtual BridgeResult<void> hide_window() = 0;
  // Runs the quit sequence on the calling (worker) thread; the process then ends.
  virtual BridgeResult<void> quit() = 0;
};

// The outcome of one token refresh.
enum class RefreshOutcome : std::uint8_t {
  Refreshed,  // a new access token is in the core, the rotated session kept
  NoSession,  // nothing to refresh with: nobody signed in, or no kept session
  Ended,      // the server ended the session: tracking stopped, signed out in the core
  TryAgain,   // no answer, or one that did not read: again later
};

// The answer to a page's request for a fresh access token.
struct TokenRefresh {
  RefreshOutcome outcome = RefreshOutcome::NoSession;
  std::optional<Secret> access_token;  // Refreshed
  std::int64_t expires_at = 0;         // Refreshed
  std::string code;                    // Ended: the server's reason ("AUTH_REFRESH_REUSED")
  // Refreshed by the server: whether the account must still enrol in two-factor sign-in
  std::optional<bool> enrolment_required;
};

// What the commands need of the background duties (app/background.hpp), which the windowed
// shell runs. Absent in the headless bridge and in cores built by tests.
class DutiesControl {
 public:
  virtual ~DutiesControl() = default;
  // The user answered the task reminder: the next one is one interval from now.
  virtual void reminder_answered() = 0;
  // The page's refresh, which the core makes for it: the token the core holds when it is
  // not `rejected` and not about to expire (another refresh got there first), else a new one.
  // `rejected`: the token the API refused, or one the page wants replaced (it was issued
  // before the account enrolled in two-factor sign-in).
  virtual TokenRefresh refresh_for_page(const std::optional<std::string>& rejected) = 0;
};

struct Core {
  // One core per data folder; first, so that it is let go after everything else.
  std::shared_ptr<state::DataDirLock> data_lock;
  std::string version;
  std::string channel;
  Directories dirs;
  std::optional<std::string> api_origin_override;  // QUORVEL_API_URL, read once

  std::shared_ptr<Clock> clock;
  std::shared_ptr<EventSink> events;
  // Held across the whole of auth_set and of auth_clear, so that the credentials and the
  // engine's identity always come from the same one of them. Taken before the engine lock
  // or the credentials' mutex, each of which is still taken alone.
  std::mutex auth_mutex;
  CredentialsSlot credentials;

  std::shared_ptr<engine::TrackingEngine> engine;   // tracking engine: state, run, capture tick
  std::shared_ptr<engine::Scheduler> scheduler;     // the scheduler loop's driver
  std::shared_ptr<queue::UploaderHandle> uploader;  // credentials, wake-up
  std::shared_ptr<queue::ConnectivityHandle> connectivity;   // network status, API base
  std::shared_ptr<sensors::NetworkWatcher> network_watcher;  // wakes the monitor on a change
  std::shared_ptr<queue::CaptureQueue> queue;     // the capture queue, or its unavailable stand-in
  std::shared_ptr<state::SessionStore> sessions;  // the kept session and its keychain item
  std::shared_ptr<state::PermissionsService> permissions;  // report, request, open settings
  // When and why the last run ended, kept across starts; empty in cores built by tests.
  std::shared_ptr<state::LastStopStore> last_stop;

  // Local state: start on login and the preference hooks, preferences.json, the cached
  // application information, the opener of external links.
  std::shared_ptr<state::ShellHooks> shell_hooks;
  std::shared_ptr<state::PreferencesStore> preferences;
  std::shared_ptr<state::AppInfoService> app_info;
  std::shared_ptr<state::UrlOpener> url_opener;
  // The window and quit operations; set by the shell before commands can arrive.
  std::shared_ptr<AppControl> app_control;
  // The background duties; held weakly, since they hold the core.
  std::weak_ptr<DutiesControl> duties;
  // Posts the collected diagnostics reports while someone is signed in.
  std::shared_ptr<reports::ReportSender> report_sender;
  // Finds, checks and installs signed releases (update_check, update_install).
  std::shared_ptr<update::Updater> updater;
  // The start-on-login synchronisation at launch (last, so it is joined first).
  std::jthread start_on_login_sync;
};

// True only for the development channels "beta" and "staging".
inline bool is_development_channel(std::string_view channel) {
  return channel == "beta" || channel == "staging";
}

}  // namespace quorvel
