#pragma once
// The ten events the core sends to the interface, their payload records, and the EventSink
// that delivers them. Payloads serialise with their keys in a fixed order and nulls written.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace quorvel {

using OrderedJson = nlohmann::ordered_json;

// --- tracking ------------------------------------------------------------------------------

enum class TrackerState : std::uint8_t { Stopped, Tracking, Offline, BlockedPermissions, UpdateRequired };
std::string_view to_string(TrackerState state);
inline bool is_running(TrackerState s) { return s == TrackerState::Tracking || s == TrackerState::Offline; }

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

// --- queue ---------------------------------------------------------------------------------

struct QueueStatus {
  std::uint32_t pending = 0;
  std::uint32_t uploading = 0;
  std::uint32_t failed = 0;
  std::optional<std::int64_t> oldest_pending_at;
  bool operator==(const QueueStatus&) const = default;
};
OrderedJson to_json(const QueueStatus& s);

struct CaptureSummary {
  std::string id;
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
  std::string status;  // "pending", "uploading", "uploaded", "failed"
  std::optional<std::string> last_error;
  std::string thumbnail_data_url;
  bool operator==(const CaptureSummary&) const = default;
};
OrderedJson to_json(const CaptureSummary& c);

// --- network, tokens, shell ------------------------------------------------------------------

struct NetworkStatus {
  bool online = false;
  std::optional<std::int64_t> last_online_at;
  bool operator==(const NetworkStatus&) const = default;
};
OrderedJson to_json(const NetworkStatus& n);

enum class TokenNeededReason : std::uint8_t { Missing, Expiring, Rejected };
struct AuthTokenNeeded {
  TokenNeededReason reason;
};

enum class TrayActionKind : std::uint8_t { Start, Stop, ChangeTask, Settings, CheckUpdates, SignOut };
struct TrayAction {
  TrayActionKind action;
};

struct SecondInstance {
  std::vector<std::string> args;
};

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

// --- preferences ---------------------------------------------------------------------------

struct TrackingConsent {
  std::string version;
  std::string accepted_at;
  bool operator==(const TrackingConsent&) const = default;
};
OrderedJson to_json(const TrackingConsent& c);

struct LastSelection {
  std::string user_id;
  std::string organisation_id;
  std::string project_id;
  std::string project_name;
  std::optional<std::string> task_id;
  std::optional<std::string> custom_task_name;
  std::string task_label;
  bool operator==(const LastSelection&) const = default;
};
OrderedJson to_json(const LastSelection& s);

struct DesktopPreferences {
  bool remember_me = true;
  bool login_automatically = true;
  bool start_on_login = true;
  bool minimize_to_tray = true;
  bool hide_capture_notifications = false;
  std::optional<std::uint32_t> task_reminder_minutes;
  std::optional<std::string> last_email;
  std::optional<LastSelection> last_selection;
  std::map<std::string, TrackingConsent> consents;  // byte order of the keys
  bool permissions_onboarded = false;
  bool operator==(const DesktopPreferences&) const = default;
};
OrderedJson to_json(const DesktopPreferences& p);

// --- the events ----------------------------------------------------------------------------

using Event = std::variant<TrackerSnapshot, QueueStatus, CaptureSummary, NetworkStatus,
                           AuthTokenNeeded, TrayAction, SecondInstance, PermissionsReport,
                           UpdateProgress, DesktopPreferences>;

// "quorvel://tracker-state", "quorvel://queue", ...
std::string_view event_name(const Event& event);
OrderedJson event_payload(const Event& event);

// Where events go: the main window's web view, or standard output in the headless bridge.
class EventDelivery {
 public:
  virtual ~EventDelivery() = default;
  // An error text when the event could not be delivered.
  virtual std::optional<std::string> deliver(std::string_view name, const std::string& payload_json) = 0;
};

// The single emitter of every event. `emit` may be called from any thread, takes no lock of
// the core, and never fails or blocks its caller: an event with nowhere to go is dropped.
class EventSink {
 public:
  using TrayRefresh = std::function<bool(const TrackerSnapshot&)>;  // false: not posted

  void emit(const Event& event) noexcept;

  void set_delivery(std::shared_ptr<EventDelivery> delivery);
  void set_tray_refresh(TrayRefresh refresh);

 private:
  std::mutex mutex_;  // guards the two slots only, never held while delivering
  std::shared_ptr<EventDelivery> delivery_;
  std::shared_ptr<TrayRefresh> tray_refresh_;
};

}  // namespace quorvel
