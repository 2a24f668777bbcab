#include "app/tracking.hpp"

#include "diag/logger.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quorvel {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::core"};
constexpr std::size_t kMaxCustomTaskChars = 1000;

using engine::EngineLock;

BridgeResult<void> validate_target(const TrackingTarget& t) {
  if (util::is_blank(t.project_id))
    return bridge_error(ErrorCode::InvalidArgument, "target.projectId is required");
  if (t.task_id) {
    if (util::is_blank(*t.task_id))
      return bridge_error(ErrorCode::InvalidArgument, "target.taskId must be null or non-empty");
    if (t.custom_task_name)
      return bridge_error(ErrorCode::InvalidArgument,
                          "target.taskId and target.customTaskName are exclusive");
  } else if (t.custom_task_name) {
    if (util::is_blank(*t.custom_task_name))
      return bridge_error(ErrorCode::InvalidArgument,
                          "target.customTaskName must be null or non-empty");
    if (util::char_count(*t.custom_task_name) > kMaxCustomTaskChars)
      return bridge_error(ErrorCode::InvalidArgument,
                          "target.customTaskName is longer than 1000 characters");
  }
  return {};
}

BridgeResult<void> validate_settings(const TrackerSettings& s) {
  const auto min = s.capture_interval_min_minutes;
  const auto max = s.capture_interval_max_minutes;
  if (min < 1 || min > max || max > 60)
    return bridge_error(ErrorCode::InvalidArgument,
                        "capture interval must satisfy 1 <= min <= max <= 60");
  if (!util::parse_version(s.min_supported_version))
    return bridge_error(ErrorCode::InvalidArgument,
                        "settings.minSupportedVersion is not a version");
  return {};
}

bool consent_counts(const std::optional<TrackingConsent>& c) {
  return c && !util::is_blank(c->version) && !util::is_blank(c->accepted_at);
}

// Sets a state outside a run and publishes it, unless the tracker is in it already.
void enter_state(EngineLock& guard, TrackerState state) {
  if (guard->state == state) return;
  guard->state = state;
  guard.publish();
}

// What the first half of a start saw, for the second half to check against.
struct StartTicket {
  std::uint64_t run_id = 0;
  TrackerState state = TrackerState::Stopped;
};

// Everything a start checks, in the order the interface expects its refusals, under the
// engine lock: everything but the input hooks. The hooks are started with the lock let go (a
// hung display must not hold up stop, snapshot or quit), and a second start waits for
// nothing: it is refused while one is going on.
BridgeResult<StartTicket> start_checks(Core& core, EngineLock& guard,
                                       const StartTrackingRequest& request) {
  auto& s = guard.state();
  const auto& ports = core.engine->ports();
  if (!s.identity) return bridge_error(ErrorCode::NotSignedIn, "auth_set first");
  if (is_running(s.state) || s.start_in_progress)
    return bridge_error(ErrorCode::AlreadyTracking, "already tracking: stop first");
  if (!consent_counts(request.consent))
    return bridge_error(ErrorCode::ConsentRequired, "no tracking consent record");
  QUORVEL_TRY(validate_target(request.target));
  QUORVEL_TRY(validate_settings(request.settings));

  // From here on the settings stay, even when the start is refused.
  s.settings = request.settings;
  if (!util::meets_minimum(core.version, request.settings.min_supported_version)) {
    enter_state(guard, TrackerState::UpdateRequired);
    return bridge_error(ErrorCode::UpdateRequired,
                        "this version is older than the organisation's minimum");
  }
  if (!ports.permissions->report().ready) {
    enter_state(guard, TrackerState::BlockedPermissions);
    return bridge_error(ErrorCode::PermissionDenied, "a required OS permission is missing");
  }
  if (!ports.sink->available())
    return std::unexpected(queue::QueueStoreError::unavailable().to_bridge());
  s.start_in_progress = true;
  return StartTicket{s.run_id, s.state};
}

// The start itself, under the engine lock again, once the input hooks answered. `reason`
// receives the hooks' own error, which the refusal's message does not say.
BridgeResult<TrackerSnapshot> start_finish(Core& core, EngineLock& guard, const StartTicket& ticket,
                                           const StartTrackingRequest& request,
                                           std::expected<void, sensors::InputError> started,
                                           std::string& reason) {
  auto& s = guard.state();
  const auto& ports = core.engine->ports();
  s.start_in_progress = false;
  if (!started) {
    ports.input->stop();
    const sensors::InputError& error = started.error();
    reason = error.message();
    if (error.kind() == sensors::InputError::Kind::Permission)
      enter_state(guard, TrackerState::BlockedPermissions);
    else if (error.kind() == sensors::InputError::Kind::Failed)
      kLog.warn("the input hooks could not start", {{"reason", error.message()}});
    return std::unexpected(error.to_bridge());
  }
  // A stop, a sign-out or a state change while the hooks were starting wins over the start.
  if (s.run_id != ticket.run_id || s.state != ticket.state || !s.identity) {
    ports.input->stop();
    if (!s.identity) return bridge_error(ErrorCode::NotSignedIn, "auth_set first");
    return guard.snapshot();
  }
  guard.begin_run(
      engine::TrackingRun{s.identity->user_id, s.identity->organisation_id, request.target});
  return guard.snapshot();
}

}  // namespace

bool api_base_url_allowed(std::string_view url, bool development_build) {
  auto parsed = util::parse_url(util::trim(url));
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && development_build &&
         (*parsed->host == "localhost" || *parsed->host == "127.0.0.1");
}

BridgeResult<TrackerSnapshot> tracker_start(Core& core, const StartTrackingRequest& request) {
  std::string reason;
  BridgeResult<TrackerSnapshot> result = [&]() -> BridgeResult<TrackerSnapshot> {
    const StartTicket ticket = QUORVEL_TRY([&] {
      auto guard = core.engine->lock();
      return start_checks(core, guard, request);
    }());
    std::expected<void, sensors::InputError> started;
    try {
      started = core.engine->ports().input->start();
    } catch (...) {
      core.engine->lock()->start_in_progress = false;  // a failed start never blocks the next
      throw;
    }
    auto guard = core.engine->lock();
    return start_finish(core, guard, ticket, request, std::move(started), reason);
  }();
  if (!result) {
    kLog.warn("tracking start refused",
              {{"code", result.error().code_name()},
               {"reason", reason.empty() ? result.error().message() : reason}});
    return result;
  }
  core.engine->wake_scheduler();
  const auto& snap = *result;
  const std::int64_t first_capture_in_s = snap.next_capture_at && snap.started_at
                                              ? (*snap.next_capture_at - *snap.started_at) / 1000
                                              : -1;
  kLog.diag("tracking started", {{"state", to_string(snap.state)},
                                 {"interval_min", request.settings.capture_interval_min_minutes},
                                 {"interval_max", request.settings.capture_interval_max_minutes},
                                 {"threshold", request.settings.min_activity_threshold},
                                 {"first_capture_in_s", first_capture_in_s}});
  return result;
}

TrackerSnapshot tracker_stop(Core& core, StopReason reason) {
  auto guard = core.engine->lock();
  guard.stop_run(
      reason == StopReason::UpdateRequired ? TrackerState::UpdateRequired : TrackerState::Stopped,
      to_string(reason));
  return guard.snapshot();
}

TrackerSnapshot tracker_snapshot(Core& core) {
  return core.engine->snapshot();
}

BridgeResult<TrackerSnapshot> tracker_update_settings(Core& core, const TrackerSettings& settings) {
  QUORVEL_TRY(validate_settings(settings));
  auto guard = core.engine->lock();
  guard->settings = settings;
  if (!util::meets_minimum(core.version, settings.min_supported_version)) {
    if (is_running(guard->state)) {
      guard.stop_run(TrackerState::UpdateRequired, to_string(StopReason::UpdateRequired));
    } else {
      enter_state(guard, TrackerState::UpdateRequired);
    }
  } else if (guard->state == TrackerState::UpdateRequired) {
    enter_state(guard, TrackerState::Stopped);  // tracking does not resume by itself
  }
  return guard.snapshot();
}

BridgeResult<void> auth_set(Core& core, CoreAuth auth) {
  if (util::is_blank(auth.access_token.expose()))
    return bridge_error(ErrorCode::InvalidArgument, "accessToken is required");
  if (auth.user_id.empty() || auth.organisation_id.empty() || auth.device_id.empty())
    return bridge_error(ErrorCode::InvalidArgument,
                        "userId, organisationId and deviceId are required");
  if (!api_base_url_allowed(auth.api_base_url, is_development_channel(core.channel)))
    return bridge_error(
        ErrorCode::InvalidArgument,
        "apiBaseUrl must be an https URL (http://localhost only in beta and staging builds)");

  std::lock_guard signing(core.auth_mutex);
  {
    auto guard = core.engine->lock();
    if (is_running(guard->state) && guard->run &&
        (guard->run->user_id != auth.user_id ||
         guard->run->organisation_id != auth.organisation_id))
      // another user's captures never join this run
      guard.stop_run(TrackerState::Stopped, "account-change");
    const auto before = guard.snapshot();
    guard->identity = engine::Identity{auth.user_id, auth.organisation_id};
    // The screen drops a target of another user at once, and shows the user's own again.
    if (guard.snapshot() != before) guard.publish();
  }
  core.connectivity->set_origin(auth.api_base_url);
  const std::string user_id = auth.user_id;
  core.credentials.set(auth);
  core.uploader->set_authentication(std::move(auth));

  if (auto status = core.engine->ports().sink->status(user_id)) {
    core.events->emit(*status);
  } else {
    kLog.warn("queue status unavailable after auth_set",
              {{"code", code_name(status.error().bridge_code())}});
  }
  return {};
}

void auth_clear(Core& core) {
  std::lock_guard signing(core.auth_mutex);
  core.credentials.set(std::nullopt);
  core.uploader->set_authentication(std::nullopt);
  // A run that is going on keeps its own user and organisation; only new starts need a sign-in.
  auto guard = core.engine->lock();
  const auto before = guard.snapshot();
  guard->identity.reset();
  if (guard.snapshot() != before) guard.publish();
}

BridgeResult<void> prepare_quit(Core& core, std::chrono::milliseconds limit) {
  tracker_stop(core, StopReason::Quit);
  if (!core.engine->wait_for_capture_end(limit)) kLog.warn("a capture was still running at quit");
  QUORVEL_TRY(core.engine->ports().sink->checkpoint());
  return {};
}

}  // namespace quorvel
