#include "app/background.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "app/tracking.hpp"
#include "app/update_commands.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "queue/api.hpp"
#include "state/app_info.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "state/session.hpp"

namespace quorvel {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::core::background"};

using std::chrono::milliseconds;
constexpr std::int64_t kMinute = 60'000;
// The page's rules: a refresh a minute before the token expires, never sooner than five
// seconds from now; a failed one is tried again at the next turn.
constexpr std::int64_t kRefreshAhead = 60'000;
constexpr std::int64_t kMinRefreshDelay = 5'000;
constexpr std::int64_t kRetryAfter = 30'000;
// The duties look again at least this often, for what changes without an event to wake them.
constexpr std::int64_t kLookAgain = 60'000;
constexpr std::int64_t kHeartbeatEvery = 5 * 60'000;
// A check a minute after sign-in, then every 4 h.
constexpr std::int64_t kFirstUpdateCheck = 60'000;
constexpr std::int64_t kUpdateCheckEvery = 4 * 3'600'000;

// The answers that end the session rather than asking to try again.
constexpr std::array<std::string_view, 4> kSessionEnding = {
    "AUTH_REFRESH_INVALID", "AUTH_REFRESH_REUSED", "DEVICE_REVOKED", "AUTH_SESSION_REVOKED"};

bool running(TrackerState s) {
  return s == TrackerState::Tracking || s == TrackerState::Offline;
}

std::string text_of(const json::Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

BackgroundDuties::BackgroundDuties(std::shared_ptr<Core> core,
                                   std::shared_ptr<util::HttpClient> http, Hooks hooks,
                                   Options options)
    : core_(std::move(core)),
      http_(std::move(http)),
      hooks_(std::move(hooks)),
      options_(std::move(options)) {}

BackgroundDuties::~BackgroundDuties() {
  stop();
}

void BackgroundDuties::start() {
  if (loop_) return;
  loop_ = std::make_unique<util::LoopDriver>("quorvel-duties", [this] { return pass(); });
  loop_->start();
}

void BackgroundDuties::stop() {
  if (loop_) loop_->stop();
  loop_.reset();
}

void BackgroundDuties::wake() {
  if (loop_) loop_->wake();
}

void BackgroundDuties::set_page(bool present) {
  {
    std::lock_guard lock(mutex_);
    if (page_ == present) return;
    page_ = present;
    retry_at_.reset();
  }
  kLog.info(present ? "the page asks for the session's token refreshes"
                    : "the core refreshes the session's token");
  wake();
}

bool BackgroundDuties::page_present() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void BackgroundDuties::token_needed() {
  bool page;
  {
    std::lock_guard lock(mutex_);
    page = page_;
    if (!page) {
      token_wanted_ = true;
      retry_at_.reset();
    }
  }
  if (page) {
    // the page asks for the refresh while it exists (it holds the token for its own calls);
    // a page that has gone meanwhile leaves the event undelivered, which brings it back here
    core_->events->emit(AuthTokenNeeded{TokenNeededReason::Rejected});
    return;
  }
  wake();
}

void BackgroundDuties::reminder_answered() {
  {
    std::lock_guard lock(mutex_);
    reminder_from_ = core_->clock->now_ms();
  }
  wake();
}

// A new account (or none): its heartbeat at once, its configuration read, its first update
// check a minute on; nothing of the last account's carries over.
void BackgroundDuties::plan_for(const std::optional<Account>& who, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (who == account_) return;
  account_ = who;
  next_beat_ = now;
  configuration_read_ = false;
  organisation_reminder_minutes_.reset();
  next_update_check_ = now + kFirstUpdateCheck;
  update_pending_ = false;
  token_wanted_ = false;
  retry_at_.reset();
}

milliseconds BackgroundDuties::pass() {
  const std::int64_t now = core_->clock->now_ms();
  std::int64_t next = now + kLookAgain;
  const auto who = core_->credentials.who();
  plan_for(who, now);

  // The token, while no page holds it: refreshed ahead of its expiry, or at once when the
  // uploader asked.
  if (auto auth = core_->credentials.get(); auth && !page_present()) {
    bool wanted, waiting;
    {
      std::lock_guard lock(mutex_);
      wanted = token_wanted_;
      waiting = retry_at_ && now < *retry_at_;
      if (waiting) next = std::min(next, *retry_at_);
    }
    const std::int64_t due = auth->expires_at - kRefreshAhead;
    if (!waiting && (wanted || now >= due)) {
      const auto outcome = refresh_token();
      std::lock_guard lock(mutex_);
      if (outcome == RefreshOutcome::TryAgain) {
        retry_at_ = now + kRetryAfter;
        next = std::min(next, *retry_at_);
      } else {
        token_wanted_ = false;
        retry_at_.reset();
      }
    } else if (!waiting) {
      next = std::min(next, std::max(due, now + kMinRefreshDelay));
    }
  }

  // The organisation's configuration once (its reminder interval), then the heartbeat and
  // the automatic update.
  if (who) {
    bool read, beat;
    {
      std::lock_guard lock(mutex_);
      read = configuration_read_;
      beat = now >= next_beat_;
    }
    if (!read && load_configuration()) {
      std::lock_guard lock(mutex_);
      configuration_read_ = true;
    }
    if (beat) {
      heartbeat();
      std::lock_guard lock(mutex_);
      next_beat_ = now + kHeartbeatEvery;
    }
    {
      std::lock_guard lock(mutex_);
      next = std::min(next, next_beat_);
    }
    check_for_update(now);
    std::lock_guard lock(mutex_);
    next = std::min(next, next_update_check_);
  }

  remind(now, next);
  return milliseconds(std::max<std::int64_t>(next - now, 0));
}

// The task reminder: armed whenever tracking starts or stops, the target changes or the
// interval changes; due one interval after that, after the last reminder, or after the
// user answered one.
void BackgroundDuties::remind(std::int64_t now, std::int64_t& next) {
  const TrackerSnapshot snapshot = core_->engine->snapshot();
  // the preference, else the organisation's value, else an hour; 0 is off
  const auto preference = core_->preferences->get().task_reminder_minutes;
  ReminderPlan plan{.running = running(snapshot.state),
                    .started_at = snapshot.started_at,
                    .target = snapshot.target};
  std::int64_t from;
  {
    std::lock_guard lock(mutex_);
    const std::uint32_t minutes =
        preference.value_or(organisation_reminder_minutes_.value_or(kDefaultReminderMinutes));
    plan.every = minutes == 0                  ? 0
                 : options_.reminder_every     ? options_.reminder_every->count()
                                               : static_cast<std::int64_t>(minutes) * kMinute;
    if (plan != reminder_plan_) {
      // a new run counts from its start, however late this pass saw it; any other change
      // from now
      const bool new_run = plan.started_at && plan.started_at != reminder_plan_.started_at;
      reminder_from_ = new_run ? std::min(*plan.started_at, now) : now;
      reminder_plan_ = plan;
    }
    from = reminder_from_;
  }
  if (!plan.running || plan.every <= 0) return;
  const std::int64_t due = from + plan.every;
  if (now < due) {
    next = std::min(next, due);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    reminder_from_ = now;
  }
  kLog.info("task reminder due");
  if (hooks_.reminder) hooks_.reminder();
  next = std::min(next, now + plan.every);
}

void BackgroundDuties::wait_for_refresh() {
  std::lock_guard lock(refresh_mutex_);
}

RefreshOutcome BackgroundDuties::refresh_token() {
  std::lock_guard refreshing(refresh_mutex_);
  // a page that came back in the meantime asks when it needs one
  if (page_present()) return RefreshOutcome::NoSession;
  return refresh_locked();
}

TokenRefresh BackgroundDuties::refresh_for_page(const std::optional<std::string>& rejected) {
  std::lock_guard refreshing(refresh_mutex_);
  if (auto auth = core_->credentials.get()) {
    const bool fresh = auth->expires_at - core_->clock->now_ms() > kRefreshAhead;
    const bool refused = rejected && *rejected == auth->access_token.expose();
    if (fresh && !refused) {
      TokenRefresh held;
      held.outcome = RefreshOutcome::Refreshed;
      held.access_token = auth->access_token;
      held.expires_at = auth->expires_at;
      return held;
    }
  }
  TokenRefresh answer;
  answer.outcome = refresh_locked();
  const auto outcome = answer.outcome;
  if (outcome == RefreshOutcome::Refreshed) {
    if (auto auth = core_->credentials.get()) {
      answer.access_token = auth->access_token;
      answer.expires_at = auth->expires_at;
    }
    std::lock_guard lock(mutex_);
    answer.enrolment_required = enrolment_required_;
  } else if (outcome == RefreshOutcome::Ended) {
    std::lock_guard lock(mutex_);
    answer.code = ended_code_;
  }
  return answer;
}

RefreshOutcome BackgroundDuties::refresh_locked() {
  auto auth = core_->credentials.get();
  if (!auth) return RefreshOutcome::NoSession;
  auto kept = core_->sessions->load();
  if (!kept) {
    kLog.warn("token refresh: the kept session could not be read",
              {{"code", std::string(kept.error().code())}});
    return RefreshOutcome::TryAgain;
  }
  if (!*kept || (*kept)->user_id != auth->user_id ||
      (*kept)->organisation_id != auth->organisation_id)
    return RefreshOutcome::NoSession;

  // the base was held to the channel's rule (https, or local http) when the session was set
  auto url = queue::api_url(auth->api_base_url, {"auth", "desktop", "refresh"}, true);
  if (!url) {
    kLog.warn("token refresh: no URL to ask", {{"error", url.error()}});
    return RefreshOutcome::TryAgain;
  }
  const json::Json body_json = {{"refreshToken", (*kept)->refresh_token.expose()}};
  const std::string body = body_json.dump();
  util::HttpRequest request{
      .method = "POST",
      .url = std::move(*url),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = body};
  auto answer = http_->send(request);
  if (!answer) {
    kLog.warn("token refresh failed", {{"error", std::string(answer.error().code())}});
    return RefreshOutcome::TryAgain;
  }
  auto parsed = json::parse_bounded(answer->body);
  const json::Json none = json::Json::object();
  const json::Json& doc = parsed && parsed->is_object() ? *parsed : none;

  if (answer->status < 200 || answer->status >= 300) {
    std::string code;
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) code = text_of(*e, "code");
    const bool ending =
        std::find(kSessionEnding.begin(), kSessionEnding.end(), code) != kSessionEnding.end();
    if (!ending && answer->status != 401) {
      kLog.warn("token refresh refused", {{"status", std::to_string(answer->status)}});
      return RefreshOutcome::TryAgain;
    }
    // The session ends: tracking stops, the core forgets the user and the kept session.
    if (code.empty()) code = "AUTH_REFRESH_INVALID";
    kLog.warn("the session ended at a token refresh", {{"code", code}});
    {
      std::lock_guard lock(mutex_);
      ended_code_ = code;
    }
    tracker_stop(*core_, StopReason::SignOut);
    auth_clear(*core_);
    core_->sessions->clear();
    return RefreshOutcome::Ended;
  }

  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return RefreshOutcome::TryAgain;
  const std::string access = text_of(*data, "accessToken");
  const std::string refresh = text_of(*data, "refreshToken");
  auto expires_in = data->find("expiresIn");
  if (access.empty() || refresh.empty() || expires_in == data->end() || !expires_in->is_number() ||
      expires_in->get<double>() <= 0)
    return RefreshOutcome::TryAgain;

  {
    std::lock_guard lock(mutex_);
    auto enrol = data->find("mfaEnrolmentRequired");
    enrolment_required_ = enrol != data->end() && enrol->is_boolean()
                              ? std::optional<bool>(enrol->get<bool>())
                              : std::nullopt;
  }
  state::StoredSession session = **kept;
  session.refresh_token = Secret(refresh);
  session.refresh_expires_at = text_of(*data, "refreshExpiresAt");
  if (auto device = text_of(*data, "deviceId"); !device.empty()) session.device_id = device;
  if (auto org = data->find("organisation"); org != data->end() && org->is_object()) {
    if (auto name = text_of(*org, "name"); !name.empty()) session.organisation_name = name;
  }
  // The rotated token replaces the spent one where the page will look for it.
  if (auto saved = core_->sessions->save(session, core_->preferences->get().remember_me); !saved) {
    kLog.warn("token refresh: the rotated session was not kept",
              {{"code", std::string(saved.error().code())}});
  }
  CoreAuth next = *auth;
  next.access_token = Secret(access);
  next.expires_at =
      core_->clock->now_ms() + static_cast<std::int64_t>(expires_in->get<double>() * 1000);
  next.device_id = session.device_id;
  if (auto set = auth_set(*core_, std::move(next)); !set) {
    kLog.warn("token refresh: the core refused the token",
              {{"code", std::string(set.error().code_name())}});
    return RefreshOutcome::TryAgain;
  }
  kLog.info("access token refreshed by the core");
  return RefreshOutcome::Refreshed;
}

namespace {

// An authenticated call to the organisation's API: the answer's `data`, or the HTTP status of
// a refusal (0: no answer, or one that did not read).
struct ApiAnswer {
  long status = 0;
  json::Json data;
};

// `path`: the segments after the organisation's ("desktop", "config").
ApiAnswer call_api(util::HttpClient& http, const CoreAuth& auth, std::string method,
                   std::vector<std::string> path, const std::optional<json::Json>& body) {
  path.insert(path.begin(), {"organisations", auth.organisation_id});
  // the base was held to the channel's rule (https, or local http) when the session was set
  auto url = queue::api_url(auth.api_base_url, path, true);
  if (!url) return {};
  const std::string text = body ? body->dump() : std::string();
  util::HttpRequest request{.method = std::move(method),
                            .url = std::move(*url),
                            .headers = {{"Accept", "application/json"}},
                            .bearer = auth.access_token};
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = text;
  }
  auto answer = http.send(request);
  if (!answer) return {};
  if (answer->status < 200 || answer->status >= 300) return {answer->status, {}};
  auto parsed = json::parse_bounded(answer->body);
  if (!parsed || !parsed->is_object() || !parsed->contains("data")) return {};
  return {answer->status, std::move((*parsed)["data"])};
}

std::string version_text(const json::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

}  // namespace

bool BackgroundDuties::load_configuration() {
  auto auth = core_->credentials.get();
  if (!auth) return false;
  auto answer = call_api(*http_, *auth, "GET", {"desktop", "config"}, std::nullopt);
  if (answer.status == 401) token_needed();
  if (!answer.data.is_object()) return false;
  const auto& c = answer.data;
  auto count = [&](std::string_view key) -> std::uint32_t {
    auto it = c.find(key);
    return it != c.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
  };
  auto flag = [&](std::string_view key) {
    auto it = c.find(key);
    return it != c.end() && it->is_boolean() && it->get<bool>();
  };
  TrackerSettings settings{.capture_interval_min_minutes = count("captureIntervalMinMinutes"),
                           .capture_interval_max_minutes = count("captureIntervalMaxMinutes"),
                           .min_activity_threshold = count("minActivityThreshold"),
                           .capture_all_monitors = flag("captureAllMonitors"),
                           .blur_screenshots = flag("blurScreenshots"),
                           .min_supported_version = version_text(c, "minSupportedVersion"),
                           .config_version = version_text(c, "configVersion")};
  if (auto set = tracker_update_settings(*core_, settings); !set)
    kLog.warn("configuration not taken", {{"code", std::string(set.error().code_name())}});
  std::optional<std::uint32_t> reminder;
  if (auto it = c.find("taskReminderMinutes"); it != c.end() && it->is_number_unsigned())
    reminder = it->get<std::uint32_t>();
  std::lock_guard lock(mutex_);
  organisation_reminder_minutes_ = reminder;
  return true;
}

bool BackgroundDuties::heartbeat() {
  auto auth = core_->credentials.get();
  if (!auth) return false;
  auto info = core_->app_info->get();
  const bool tracking = running(core_->engine->snapshot().state);
  const json::Json body = {{"appVersion", core_->version},
                           {"platform", core_->permissions->get().platform},
                           {"osVersion", info ? info->os_version : std::string()},
                           {"tracking", tracking}};
  auto answer = call_api(*http_, *auth, "POST", {"desktop", "heartbeat"}, body);
  if (answer.status == 401) token_needed();
  if (!answer.data.is_object()) return false;
  const auto& a = answer.data;
  auto required = a.find("updateRequired");
  const bool update_required =
      required != a.end() && required->is_boolean() && required->get<bool>();
  core_->events->emit(HeartbeatAnswer{.min_supported_version = version_text(a, "minSupportedVersion"),
                                      .update_required = update_required,
                                      .config_version = version_text(a, "configVersion")});
  if (update_required && tracking) {
    kLog.info("heartbeat: an update is required");
    tracker_stop(*core_, StopReason::UpdateRequired);
    return true;
  }
  std::optional<TrackerSettings> settings;
  {
    auto guard = core_->engine->lock();
    settings = guard->settings;
  }
  const std::string config_version = version_text(a, "configVersion");
  if (!config_version.empty() && (!settings || settings->config_version != config_version)) {
    load_configuration();
  } else if (const std::string minimum = version_text(a, "minSupportedVersion");
             settings && !minimum.empty() && minimum != settings->min_supported_version) {
    settings->min_supported_version = minimum;
    (void)tracker_update_settings(*core_, *settings);
  }
  return true;
}

void BackgroundDuties::check_for_update(std::int64_t now) {
  bool due, pending;
  {
    std::lock_guard lock(mutex_);
    due = now >= next_update_check_;
    if (due) next_update_check_ = now + kUpdateCheckEvery;
    pending = update_pending_;
  }
  if (due) {
    // failures are the updater's to log; the next turn tries again
    if (auto found = update_check(*core_)) {
      pending = found->value("available", false);
      std::lock_guard lock(mutex_);
      update_pending_ = pending;
    }
  }
  if (!pending || running(core_->engine->snapshot().state)) return;
  {
    std::lock_guard lock(mutex_);
    update_pending_ = false;
  }
  kLog.info("installing the update found, now that no run goes on");
  (void)update_install(*core_);  // on success the program restarts as the new version
}

bool BackgroundDuties::start_from_last_selection() {
  auto who = core_->credentials.who();
  if (!who) return false;
  const auto prefs = core_->preferences->get();
  const auto& selection = prefs.last_selection;
  if (!selection || selection->user_id != who->first || selection->organisation_id != who->second)
    return false;
  auto consent = prefs.consents.find(who->first + ":" + who->second);
  if (consent == prefs.consents.end()) return false;
  std::optional<TrackerSettings> settings;
  {
    auto guard = core_->engine->lock();
    settings = guard->settings;
  }
  if (!settings) return false;
  StartTrackingRequest request{.target = {.project_id = selection->project_id,
                                          .project_name = selection->project_name,
                                          .task_id = selection->task_id,
                                          .custom_task_name = selection->custom_task_name,
                                          .task_label = selection->task_label},
                               .settings = *settings,
                               .consent = consent->second};
  auto started = tracker_start(*core_, request);
  if (!started) {
    kLog.info("tray start refused", {{"code", std::string(started.error().code_name())}});
    return false;
  }
  return true;
}

void BackgroundDuties::stop_tracking() {
  if (running(core_->engine->snapshot().state)) tracker_stop(*core_, StopReason::User);
}

}  // namespace quorvel
