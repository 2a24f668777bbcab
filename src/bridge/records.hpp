#pragma once
// The records that cross the bridge: what the commands take and answer and what the events
// carry. JSON keys are lowerCamelCase in a fixed order, absent values written as null. A record
// written as a field list (util/fields.hpp) gets its decoding and encoding from the list, and
// the front end its type (apps/desktop/src/shared/api/records.ts, made from the lists).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fields.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace quorvel {

using json::OrderedJson;

// --- tracking ------------------------------------------------------------------------------

enum class TrackerState : std::uint8_t {
  Stopped,
  Tracking,
  Offline,
  BlockedPermissions,
  UpdateRequired
};
std::string_view to_string(TrackerState state);
inline bool is_running(TrackerState s) {
  return s == TrackerState::Tracking || s == TrackerState::Offline;
}

#define QUORVEL_TRACKING_TARGET(FIELD)                                                \
  FIELD(project_id, "projectId", std::string, {})                                     \
  FIELD(project_name, "projectName", std::string, {})                                 \
  FIELD(task_id, "taskId", std::optional<std::string>, std::nullopt)                  \
  FIELD(custom_task_name, "customTaskName", std::optional<std::string>, std::nullopt) \
  FIELD(task_label, "taskLabel", std::string, {})
struct TrackingTarget {
  QUORVEL_TRACKING_TARGET(QUORVEL_FIELD_MEMBER)
  bool operator==(const TrackingTarget&) const = default;
  QUORVEL_FIELDS(TrackingTarget, QUORVEL_TRACKING_TARGET, json::Absent::Refused)
};
OrderedJson to_json(const TrackingTarget& t);

#define QUORVEL_TRACKER_SNAPSHOT(FIELD)                                              \
  FIELD(state, "state", TrackerState, TrackerState::Stopped)                         \
  FIELD(target, "target", std::optional<TrackingTarget>, std::nullopt)               \
  FIELD(started_at, "startedAt", std::optional<std::int64_t>, std::nullopt)          \
  FIELD(next_capture_at, "nextCaptureAt", std::optional<std::int64_t>, std::nullopt) \
  FIELD(last_capture_at, "lastCaptureAt", std::optional<std::int64_t>, std::nullopt)
struct TrackerSnapshot {
  QUORVEL_TRACKER_SNAPSHOT(QUORVEL_FIELD_MEMBER)
  bool operator==(const TrackerSnapshot&) const = default;
  QUORVEL_FIELDS(TrackerSnapshot, QUORVEL_TRACKER_SNAPSHOT, json::Absent::Refused)
};
OrderedJson to_json(const TrackerSnapshot& s);

// The organisation's tracking settings, as the interface hands them over.
#define QUORVEL_TRACKER_SETTINGS(FIELD)                                              \
  FIELD(capture_interval_min_minutes, "captureIntervalMinMinutes", std::uint32_t, 0) \
  FIELD(capture_interval_max_minutes, "captureIntervalMaxMinutes", std::uint32_t, 0) \
  FIELD(min_activity_threshold, "minActivityThreshold", std::uint32_t, 0)            \
  FIELD(capture_all_monitors, "captureAllMonitors", bool, false)                     \
  FIELD(blur_screenshots, "blurScreenshots", bool, false)                            \
  FIELD(min_supported_version, "minSupportedVersion", std::string, {})               \
  FIELD(config_version, "configVersion", std::string, {})
struct TrackerSettings {
  QUORVEL_TRACKER_SETTINGS(QUORVEL_FIELD_MEMBER)
  bool operator==(const TrackerSettings&) const = default;
  QUORVEL_FIELDS(TrackerSettings, QUORVEL_TRACKER_SETTINGS, json::Absent::Refused)
};

// The user's agreement to the tracking notice; also kept in the preferences per user and
// organisation.
#define QUORVEL_TRACKING_CONSENT(FIELD)      \
  FIELD(version, "version", std::string, {}) \
  FIELD(accepted_at, "acceptedAt", std::string, {})
struct TrackingConsent {
  QUORVEL_TRACKING_CONSENT(QUORVEL_FIELD_MEMBER)
  bool operator==(const TrackingConsent&) const = default;
  QUORVEL_FIELDS(TrackingConsent, QUORVEL_TRACKING_CONSENT, json::Absent::Refused)
};
OrderedJson to_json(const TrackingConsent& c);

#define QUORVEL_START_TRACKING_REQUEST(FIELD)      \
  FIELD(target, "target", TrackingTarget, {})      \
  FIELD(settings, "settings", TrackerSettings, {}) \
  FIELD(consent, "consent", std::optional<TrackingConsent>, std::nullopt)
struct StartTrackingRequest {
  QUORVEL_START_TRACKING_REQUEST(QUORVEL_FIELD_MEMBER)
  QUORVEL_FIELDS(StartTrackingRequest, QUORVEL_START_TRACKING_REQUEST, json::Absent::Refused)
};

// Why a run is stopped through tracker_stop. "captures-refused": the server refused the run's
// captures for good (its project or task is gone, the user was removed).
enum class StopReason : std::uint8_t {
  User,
  TaskChange,
  SignOut,
  UpdateRequired,
  Quit,
  CapturesRefused
};
std::string_view to_string(StopReason reason);

// The short-lived credentials the interface hands over with auth_set. Memory only: never
// written to disk or the keychain.
struct CoreAuth {
  Secret access_token;
  std::int64_t expires_at = 0;  // Unix ms
  std::string api_base_url;
  std::string user_id;
  std::string organisation_id;
  std::string device_id;
  bool operator==(const CoreAuth&) const = default;
};

// --- queue ---------------------------------------------------------------------------------

#define QUORVEL_QUEUE_STATUS(FIELD)               \
  FIELD(pending, "pending", std::uint32_t, 0)     \
  FIELD(uploading, "uploading", std::uint32_t, 0) \
  FIELD(failed, "failed", std::uint32_t, 0)       \
  FIELD(oldest_pending_at, "oldestPendingAt", std::optional<std::int64_t>, std::nullopt)
struct QueueStatus {
  QUORVEL_QUEUE_STATUS(QUORVEL_FIELD_MEMBER)
  bool operator==(const QueueStatus&) const = default;
  QUORVEL_FIELDS(QueueStatus, QUORVEL_QUEUE_STATUS, json::Absent::Refused)
};
OrderedJson to_json(const QueueStatus& s);

// What one capture records, whichever form it travels in: the summary the interface shows,
// the queue's insert and its row all build on it.
struct CaptureDetails {
  std::string id;  // UUID v7, lower-case hyphenated
  std::string user_id;
  std::string organisation_id;
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> custom_task_name;
  std::int64_t captured_at = 0;
  std::uint32_t interval_minutes = 0;
  std::uint64_t keyboard_count = 0;
  std::uint64_t mouse_count = 0;
  std::optional<std::uint32_t> idle_seconds;
  std::optional<std::string> window_title;
  std::optional<std::string> app_name;
  std::uint32_t monitor_count = 0;
  bool operator==(const CaptureDetails&) const = default;
};

struct CaptureSummary : CaptureDetails {
  std::string status;  // "pending", "uploading", "uploaded", "failed"
  std::optional<std::string> last_error;
  std::string thumbnail_data_url;
  bool operator==(const CaptureSummary&) const = default;
};
OrderedJson to_json(const CaptureSummary& c);

// --- network -------------------------------------------------------------------------------

#define QUORVEL_NETWORK_STATUS(FIELD)  \
  FIELD(online, "online", bool, false) \
  FIELD(last_online_at, "lastOnlineAt", std::optional<std::int64_t>, std::nullopt)
struct NetworkStatus {
  QUORVEL_NETWORK_STATUS(QUORVEL_FIELD_MEMBER)
  bool operator==(const NetworkStatus&) const = default;
  QUORVEL_FIELDS(NetworkStatus, QUORVEL_NETWORK_STATUS, json::Absent::Refused)
};
OrderedJson to_json(const NetworkStatus& n);

// --- permissions ---------------------------------------------------------------------------

enum class PermissionKind : std::uint8_t { ScreenRecording, Accessibility, InputMonitoring };
enum class PermissionState : std::uint8_t { Granted, Denied, NotDetermined, Unsupported };
std::string_view to_string(PermissionKind kind);
std::string_view to_string(PermissionState state);

struct PermissionItem {
  PermissionKind kind;
  PermissionState state;
  bool required;
  bool operator==(const PermissionItem&) const = default;
};

// What a session offers for one capability (Wayland sessions, where it differs by desktop):
// "available", "needs-permission" or "impossible", the route it takes, and what the user can
// do about it.
struct CapabilityReport {
  std::string capability;  // "screenshots", "input-counts", "idle-time", "active-window", "tray"
  std::string status;
  std::optional<std::string> route;
  std::optional<std::string> next_step;
  bool operator==(const CapabilityReport&) const = default;
};

struct PermissionsReport {
  std::string platform;                       // "MACOS", "WINDOWS" or "LINUX"
  std::optional<std::string> display_server;  // "x11" or "wayland"
  std::vector<PermissionItem> items;
  std::vector<std::string> limitations;
  bool ready = false;
  bool restart_required = false;
  // Wayland sessions only (the keys "desktop" and "capabilities" follow the others): the
  // desktop (XDG_CURRENT_DESKTOP) and each capability's state there.
  std::optional<std::string> desktop;
  std::vector<CapabilityReport> capabilities;
  bool operator==(const PermissionsReport&) const = default;
};
OrderedJson to_json(const PermissionsReport& r);

// --- updater -------------------------------------------------------------------------------

enum class UpdatePhase : std::uint8_t { Downloading, Verifying, Installing };
struct UpdateProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  UpdatePhase phase = UpdatePhase::Downloading;
};
OrderedJson to_json(const UpdateProgress& p);

}  // namespace quorvel

namespace quorvel::json {
template <>
struct Decode<StopReason> {
  static Decoded<StopReason> decode(const Json& j);
};
template <>
struct Decode<CoreAuth> {
  static Decoded<CoreAuth> decode(const Json& j);
};
template <>
struct Decode<PermissionKind> {
  static Decoded<PermissionKind> decode(const Json& j);
};
}  // namespace quorvel::json
