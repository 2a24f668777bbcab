/*
 * Gives the bridge's enums their wire strings and encodes records to JSON. Field-list records go
 * through encode_fields. CaptureSummary and PermissionsReport are written key by key, with or_null
 * turning absent optionals into null. It also decodes StopReason, CoreAuth and PermissionKind,
 * using the same strings that to_string writes.
 */
#include "bridge/records.hpp"

namespace quorvel {

using json::or_null;

std::string_view to_string(TrackerState state) {
  switch (state) {
    case TrackerState::Stopped:
      return "stopped";
    case TrackerState::Tracking:
      return "tracking";
    case TrackerState::Offline:
      return "offline";
    case TrackerState::BlockedPermissions:
      return "blocked-permissions";
    case TrackerState::UpdateRequired:
      return "update-required";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number. It falls back
  // to "stopped"; the functions below fall back the same way.
  return "stopped";
}

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::User:
      return "user";
    case StopReason::TaskChange:
      return "task-change";
    case StopReason::SignOut:
      return "sign-out";
    case StopReason::UpdateRequired:
      return "update-required";
    case StopReason::Quit:
      return "quit";
    case StopReason::CapturesRefused:
      return "captures-refused";
  }
  return "user";
}

std::string_view to_string(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::ScreenRecording:
      return "screen-recording";
    case PermissionKind::Accessibility:
      return "accessibility";
    case PermissionKind::InputMonitoring:
      return "input-monitoring";
  }
  return "screen-recording";
}

std::string_view to_string(PermissionState state) {
  switch (state) {
    case PermissionState::Granted:
      return "granted";
    case PermissionState::Denied:
      return "denied";
    case PermissionState::NotDetermined:
      return "not-determined";
    case PermissionState::Unsupported:
      return "unsupported";
  }
  return "unsupported";
}

// encode_fields takes its keys and their order from the record's field list in records.hpp.
OrderedJson to_json(const TrackingTarget& t) {
  return json::encode_fields(t);
}

OrderedJson to_json(const TrackerSnapshot& s) {
  return json::encode_fields(s);
}

OrderedJson to_json(const TrackingConsent& c) {
  return json::encode_fields(c);
}

OrderedJson to_json(const QueueStatus& s) {
  return json::encode_fields(s);
}

// Keys follow CaptureDetails and then the summary's own fields. An absent optional gives null,
// e.g. task_id nullopt gives "taskId":null.
OrderedJson to_json(const CaptureSummary& c) {
  OrderedJson j;
  j["id"] = c.id;
  j["userId"] = c.user_id;
  j["organisationId"] = c.organisation_id;
  j["projectId"] = c.project_id;
  j["taskId"] = or_null(c.task_id);
  j["customTaskName"] = or_null(c.custom_task_name);
  j["capturedAt"] = c.captured_at;
  j["intervalMinutes"] = c.interval_minutes;
  j["keyboardCount"] = c.keyboard_count;
  j["mouseCount"] = c.mouse_count;
  j["idleSeconds"] = or_null(c.idle_seconds);
  j["windowTitle"] = or_null(c.window_title);
  j["appName"] = or_null(c.app_name);
  j["monitorCount"] = c.monitor_count;
  j["status"] = c.status;
  j["lastError"] = or_null(c.last_error);
  j["thumbnailDataUrl"] = c.thumbnail_data_url;
  return j;
}

OrderedJson to_json(const NetworkStatus& n) {
  return json::encode_fields(n);
}

OrderedJson to_json(const PermissionsReport& r) {
  OrderedJson j;
  j["platform"] = r.platform;
  // "x11" or "wayland" when known, otherwise null.
  j["displayServer"] = or_null(r.display_server);
  OrderedJson items = OrderedJson::array();
  for (const auto& item : r.items) {
    OrderedJson i;
    i["kind"] = to_string(item.kind);
    i["state"] = to_string(item.state);
    i["required"] = item.required;
    items.push_back(std::move(i));
  }
  j["items"] = std::move(items);
  j["limitations"] = r.limitations;
  j["ready"] = r.ready;
  j["restartRequired"] = r.restart_required;
  // Without a desktop, the "desktop" and "capabilities" keys are left out entirely rather than
  // written as null. When present, they come after all the other keys.
  if (r.desktop) {
    j["desktop"] = *r.desktop;
    OrderedJson caps = OrderedJson::array();
    for (const auto& c : r.capabilities) {
      OrderedJson o;
      o["capability"] = c.capability;
      o["status"] = c.status;
      o["route"] = or_null(c.route);
      o["nextStep"] = or_null(c.next_step);
      caps.push_back(std::move(o));
    }
    j["capabilities"] = std::move(caps);
  }
  return j;
}

OrderedJson to_json(const UpdateProgress& p) {
  // The order follows UpdatePhase: Downloading, Verifying, Installing.
  static constexpr std::string_view kPhases[] = {"downloading", "verifying", "installing"};
  OrderedJson j;
  j["downloadedBytes"] = p.downloaded_bytes;
  // null when the download's total size is not known.
  j["totalBytes"] = or_null(p.total_bytes);
  j["phase"] = kPhases[static_cast<int>(p.phase)];
  return j;
}

}  // namespace quorvel

namespace quorvel::json {

Decoded<StopReason> Decode<StopReason>::decode(const Json& j) {
  // The strings match to_string(StopReason), so a reason sent out by the core reads back as the
  // same value.
  return decode_variant<StopReason>(j, {{"user", StopReason::User},
                                        {"task-change", StopReason::TaskChange},
                                        {"sign-out", StopReason::SignOut},
                                        {"update-required", StopReason::UpdateRequired},
                                        {"quit", StopReason::Quit},
                                        {"captures-refused", StopReason::CapturesRefused}});
}

Decoded<CoreAuth> Decode<CoreAuth>::decode(const Json& j) {
  CoreAuth a;
  std::string token;
  RecordReader r(j, "struct CoreAuth");
  // Each required key is read in turn. If any fails, the reader's error is returned before the
  // token is kept.
  r.required("accessToken", token)
      .required("expiresAt", a.expires_at)
      .required("apiBaseUrl", a.api_base_url)
      .required("userId", a.user_id)
      .required("organisationId", a.organisation_id)
      .required("deviceId", a.device_id);
  if (!r.ok()) return std::unexpected(r.error());
  // The token is read as a plain string and wrapped in Secret only after every required key has
  // been read.
  a.access_token = Secret(std::move(token));
  return a;
}

Decoded<PermissionKind> Decode<PermissionKind>::decode(const Json& j) {
  // The strings match to_string(PermissionKind).
  return decode_variant<PermissionKind>(j, {{"screen-recording", PermissionKind::ScreenRecording},
                                            {"accessibility", PermissionKind::Accessibility},
                                            {"input-monitoring", PermissionKind::InputMonitoring}});
}

}  // namespace quorvel::json
