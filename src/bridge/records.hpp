#pragma once
// The records that cross the bridge: what the commands take and answer and what the events
// carry. JSON keys are lowerCamelCase in a fixed order, absent values written as null.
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

struct TrackingTarget {
  std::string project_id;
  std::string project_name;
  std::optional<std::string> task_id;
  std::optional<std::string> custom_task_name;
  std::string task_label;
  bool operator==(const TrackingTarget&) const = default;
};
OrderedJson to_json(const TrackingTarget& t);

struct TrackerSnapshot {
  TrackerState state = TrackerState::Stopped;
  std::optional<TrackingTarget> target;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> next_capture_at;
  std::optional<std::int64_t> last_capture_at;
  bool operator==(const TrackerSnapshot&) const = default;
};
OrderedJson to_json(const TrackerSnapshot& s);

// The organisation's tracking settings, as the interface hands them over.
struct TrackerSettings {
  std::uint32_t capture_interval_min_minutes = 0;
  std::uint32_t capture_interval_max_minutes = 0;
  std::uint32_t min_activity_threshold = 0;
  bool capture_all_monitors = false;
  bool blur_screenshots = false;
  std::string min_supported_version;
  std::string config_version;
  bool operator==(const TrackerSettings&) const = default;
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

struct StartTrackingRequest {
  TrackingTarget target;
  TrackerSettings settings;
  std::optional<TrackingConsent> consent;
};

enum class StopReason : std::uint8_t { User, TaskChange, SignOut, UpdateRequired, Quit };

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

struct QueueStatus {
  std::uint32_t pending = 0;
  std::uint32_t uploading = 0;
  std::uint32_t failed = 0;
  std::optional<std::int64_t> oldest_pending_at;
  bool operator==(const QueueStatus&) const = default;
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

struct NetworkStatus {
  bool online = false;
  std::optional<std::int64_t> last_online_at;
  bool operator==(const NetworkStatus&) const = default;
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

struct PermissionsReport {
  std::string platform;                       // "MACOS", "WINDOWS" or "LINUX"
  std::optional<std::string> display_server;  // "x11" or "wayland"
  std::vector<PermissionItem> items;
  std::vector<std::string> limitations;
  bool ready = false;
  bool restart_required = false;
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
struct Decode<TrackingTarget> {
  static Decoded<TrackingTarget> decode(const Json& j);
};
template <>
struct Decode<TrackerSettings> {
  static Decoded<TrackerSettings> decode(const Json& j);
};
template <>
struct Decode<StartTrackingRequest> {
  static Decoded<StartTrackingRequest> decode(const Json& j);
};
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
