#include "app/lib.hpp"

#include "app/platform.hpp"
#include "app/tracking.hpp"
#include "build_info.hpp"
#include "capture/screen.hpp"
#include "diag/logger.hpp"
#include "engine/random.hpp"
#include "engine/scheduler.hpp"
#include "queue/api.hpp"
#include "queue/network.hpp"
#include "queue/open.hpp"
#include "queue/uploader.hpp"
#include "reports/reports.hpp"
#include "reports/sender.hpp"
#include "sensors/input.hpp"
#include "sensors/netlink_watcher.hpp"
#include "state/app_info.hpp"
#include "state/autostart.hpp"
#include "state/data_dir_lock.hpp"
#include "state/external.hpp"
#include "state/last_stop.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "state/secret_service_keychain.hpp"
#include "state/session.hpp"
#include "update/install.hpp"
#include "update/release_config.hpp"
#include "update/updater.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {
// Set-up is the core's: its events ("app started" among them) carry the module path core.
constexpr diag::Logger kLog{"quorvel_desktop_lib::core"};

std::expected<std::filesystem::path, std::string> xdg_dir(EnvLookup env, const char* var,
                                                          const char* fallback) {
  if (auto v = env(var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v) / build::kBundleId;
  auto home = env("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute())
    return std::unexpected(std::string("no home directory for ") + var);
  return std::filesystem::path(*home) / fallback / build::kBundleId;
}
}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::expected<Directories, std::string> resolve_directories(EnvLookup env) {
  Directories dirs;
  auto data = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected("data directory: " + data.error());
  auto config = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected("configuration directory: " + config.error());
  dirs.data = *data;
  dirs.config = *config;
  if (auto log = xdg_dir(env, "XDG_STATE_HOME", ".local/state")) dirs.log = *log;
  return dirs;
}

std::shared_ptr<state::ShellHooks> desktop_shell_hooks(EnvLookup env) {
  // the system's package starts the program through its launcher (/usr/bin/quorvel)
  std::optional<std::filesystem::path> launcher;
  if (auto program = update::ProgramLocation::current())
    if (auto package = update::system_package(*program)) launcher = package->launcher;
  std::shared_ptr<state::Autostart> autostart;
  if (auto xdg = state::XdgAutostart::for_current_user(env, launcher))
    autostart = std::make_shared<state::XdgAutostart>(std::move(*xdg));
  return std::make_shared<state::DesktopShellHooks>(std::move(autostart));
}

std::expected<std::shared_ptr<Core>, std::string> setup(const SetupOptions& options) {
  // Without its directories the program has nowhere to keep anything.
  auto dirs = QUORVEL_TRY(resolve_directories(options.env));
  // Before anything is opened or written: a second core touches nothing, not even the log.
  auto data_lock = options.data_lock;
  std::optional<std::string> unlocked;  // why the core runs without the lock
  if (!data_lock) {
    auto taken = state::DataDirLock::acquire(dirs.data);
    if (taken) {
      data_lock = std::make_shared<state::DataDirLock>(std::move(*taken));
    } else if (taken.error().kind() == state::DataDirLockError::Kind::Io &&
               !std::filesystem::is_directory(dirs.data)) {
      // The lock protects a data folder that exists. Where none can be made there is nothing
      // to share: the core starts, and the queue (which cannot open either) says so.
      unlocked = taken.error().display();
    } else {
      return std::unexpected(taken.error().display());
    }
  }
  // The log comes next, so that everything after it can report.
  const std::string version(build::kVersion);
  diag::init(dirs.log, version);
  auto reports = std::make_shared<reports::ReportBuffer>();
  reports::collect_reports_into(reports);
  kLog.diag("app started", {{"version", version}});
  if (unlocked) kLog.warn("starting without the data folder lock", {{"reason", *unlocked}});

  auto core = std::make_shared<Core>();
  core->data_lock = std::move(data_lock);
  core->version = version;
  core->channel = options.channel.empty() ? std::string(build::kChannel) : options.channel;
  core->dirs = dirs;
  // The one HTTP client of the program (the reports, the API, the updater share its
  // connections), built first so that the diagnostics sender starts before anything else can
  // fail and a failing set-up still reports.
  auto http = options.http
                  ? util::HttpResult<std::shared_ptr<util::HttpClient>>(options.http)
                  : util::HttpClient::create({.user_agent = std::string(build::kUserAgent)});
  if (!http) return std::unexpected(std::string("could not build the HTTP client"));
  {
    reports::SenderOptions sender_options;
    sender_options.allow_local_http = is_development_channel(core->channel);
    core->report_sender = std::make_shared<reports::ReportSender>(
        reports, *http,
        [slot = &core->credentials]() -> std::optional<reports::SenderCredentials> {
          auto auth = slot->get();
          if (!auth) return std::nullopt;
          return reports::SenderCredentials{auth->api_base_url, auth->organisation_id,
                                            std::move(auth->access_token)};
        },
        sender_options);
    core->report_sender->start();
  }
  // What earlier updates left: a pending update counts this start (or, when it never started
  // well, is rolled back and the previous program takes this process's place); work files of
  // installs that are gone are cleared.
  // The system's package is the package manager's to update: the updater never wrote there.
  std::optional<std::string> rolled_back_update;
  bool managed_by_system = false;
  if (auto program = update::ProgramLocation::current()) {
    managed_by_system = update::system_package(*program).has_value();
    if (!managed_by_system)
      rolled_back_update = update::check_previous_update(*program).rolled_back;
  }
  core->clock = options.clock ? options.clock : std::make_shared<SystemClock>();
  core->events = std::make_shared<EventSink>();
  if (options.delivery) core->events->set_delivery(options.delivery);
  if (auto v = options.env("QUORVEL_API_URL"); v && util::is_valid_utf8(*v))
    core->api_origin_override = *v;  // absent when not valid text

  // The display server decides what the permissions report lists and whether input counts
  // can be seen at all.
  const auto display_server = state::detect_display_server(options.env);
  auto platform = platform_pieces(display_server, options.env, dirs.data);
  core->permissions =
      std::make_shared<state::PermissionsService>(platform.permissions, core->events);
  // the API on the shared client; plain HTTP to this machine only in development builds
  auto api = std::make_shared<queue::ApiClient>(*http, is_development_channel(core->channel));
  auto update_config = update::release_updater_config(version);
  for (const auto& name :
       update::apply_development_update_settings(update_config, core->channel, options.env))
    kLog.info("development update setting applied", {{"setting", name}});
  core->updater = std::make_shared<update::Updater>(*http, std::move(update_config));
  auto monitor = std::make_shared<queue::ConnectivityMonitor>(api, core->clock, core->events);
  core->connectivity = monitor;
  // the capture queue; a damaged one is moved aside, one that cannot be opened leaves the
  // program running without tracking and without an uploader
  auto opened = queue::open_capture_queue(dirs.data / "queue", core->clock);
  core->queue = opened.queue;
  std::shared_ptr<queue::Uploader> uploader;
  if (opened.store)
    uploader =
        std::make_shared<queue::Uploader>(opened.store, api, monitor, core->clock, core->events);
  core->uploader = uploader ? std::shared_ptr<queue::UploaderHandle>(uploader)
                            : std::make_shared<queue::InertUploader>();
  // Where the display server hides other apps' input, counts are recorded as 0 and the
  // idle route (where there is one) decides whether an interval was active.
  const auto counts_policy = platform.counts_policy;
  engine::EnginePorts ports{
      .clock = core->clock,
      .random = std::make_shared<engine::FastRandomSource>(),
      .input = platform.input,
      .idle = platform.idle,
      .window = platform.window,
      .screen = std::make_shared<capture::CapturePipeline>(std::move(platform.screen)),
      .sink = core->queue,
      .uploader = core->uploader,
      .permissions = core->permissions->probe(),
      .events = core->events,
  };
  if (options.engine_ports) options.engine_ports(ports);
  core->engine = std::make_shared<engine::TrackingEngine>(
      std::move(ports),
      engine::EngineOptions{.counts_enabled = counts_policy.counts_enabled,
                            .threshold_enforced = counts_policy.threshold_enforced,
                            .activity_from_idle = counts_policy.activity_from_idle});
  // When and why the last run ended: what the previous start left is read before this start
  // records anything; a run it never saw end ended, as far as anyone knows, at its last capture.
  core->last_stop = std::make_shared<state::LastStopStore>(dirs.data / "last-run.json");
  core->last_stop->load_previous([queue = core->queue](const state::RunRecord& run) {
    queue::RecentCapturesQuery newest;
    newest.since = run.started_at;
    newest.limit = 1;
    newest.all_tasks = true;
    auto found = queue->recent(run.user_id, run.organisation_id, newest);
    return found && !found->empty() ? std::optional(found->front().captured_at) : std::nullopt;
  });
  core->engine->set_run_hook([weak = std::weak_ptr(core->last_stop)](const state::RunRecord& r) {
    if (auto store = weak.lock()) store->record(r);
  });
  core->permissions->set_changed_hook([weak = std::weak_ptr(core->engine)](bool ready) {
    if (auto engine = weak.lock()) engine->permissions_changed(ready);
  });
  // Local state: nothing is read from disk or the keychain until a command asks. Only the
  // windowed program brings shell hooks; a headless core never registers a login item.
  core->shell_hooks =
      options.shell_hooks ? options.shell_hooks : std::make_shared<state::HeadlessShellHooks>();
  core->preferences = std::make_shared<state::PreferencesStore>(
      core->dirs.config / "preferences.json", core->shell_hooks, core->events);
  core->sessions =
      std::make_shared<state::SessionStore>(std::make_shared<state::SecretServiceKeychain>());
  core->app_info = std::make_shared<state::AppInfoService>(
      core->version, core->channel, core->dirs.data, core->api_origin_override,
      state::AppInfoSources{}, rolled_back_update, managed_by_system);
  core->url_opener =
      options.url_opener ? options.url_opener : std::make_shared<state::SystemUrlOpener>();
  // the monitor tells the engine (tracking or offline) and, when the API is back, the
  // uploader; a network change makes it check at once
  monitor->set_listener([engine = std::weak_ptr(core->engine),
                         up = std::weak_ptr(core->uploader)](const NetworkStatus& status) {
    if (auto e = engine.lock()) e->set_online(status.online);
    if (auto u = up.lock(); u && status.online) u->wake();
  });
  monitor->start();
  core->network_watcher = sensors::NetworkWatcher::start_or_warn([weak = std::weak_ptr(monitor)] {
    if (auto m = weak.lock()) m->wake();
  });
  if (uploader) uploader->start();
  // The scheduler starts last: a capture needs everything above.
  core->scheduler = std::make_shared<engine::Scheduler>(core->engine);
  core->scheduler->start();
  // At launch the login item follows the preference; that may block, so off this thread.
  try {
    core->start_on_login_sync =
        std::jthread([preferences = core->preferences, hooks = core->shell_hooks] {
          state::sync_start_on_login(*preferences, *hooks);
        });
  } catch (const std::system_error&) {
    kLog.warn("start on login not synced at launch", {{"code", "INTERNAL"}});
  }
  return core;
}

void confirm_healthy_start() {
  if (auto program = update::ProgramLocation::current()) update::confirm_update(*program);
}

}  // namespace quorvel
