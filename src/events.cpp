#include "events.hpp"

#include <exception>

#include "diag/logger.hpp"

namespace quorvel {
namespace {
constexpr diag::Logger kShellLog{"quorvel_desktop_lib::shell"};

template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

std::string_view to_string(TrackerState state) {
  switch (state) {
    case TrackerState::Stopped: return "stopped";
    case TrackerState::Tracking: return "tracking";
    case TrackerState::Offline: return "offline";
    case TrackerState::BlockedPermissions: return "blocked-permissions";
    case TrackerState::UpdateRequired: return "update-required";
  }
  return "stopped";
}

std::string_view to_string(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::ScreenRecording: return "screen-recording";
    case PermissionKind::Accessibility: return "accessibility";
    case PermissionKind::InputMonitoring: return "input-monitoring";
  }
  return "screen-recording";
}

std::string_view to_string(PermissionState state) {
  switch (state) {
    case PermissionState::Granted: return "granted";
    case PermissionState::Denied: return "denied";
    case PermissionState::NotDetermined: return "not-determined";
    case PermissionState::Unsupported: return "unsupported";
  }
  return "unsupported";
}

OrderedJson to_json(const TrackingTarget& t) {
  OrderedJson j;
  j["projectId"] = t.project_id;
  j["projectName"] = t.project_name;
  j["taskId"] = opt(t.task_id);
  j["customTaskName"] = opt(t.custom_task_name);
  j["taskLabel"] = t.task_label;
  return j;
}

OrderedJson to_json(const TrackerSnapshot& s) {
  OrderedJson j;
  j["state"] = to_string(s.state);
  j["target"] = s.target ? to_json(*s.target) : OrderedJson(nullptr);
  j["startedAt"] = opt(s.started_at);
  j["nextCaptureAt"] = opt(s.next_capture_at);
  j["lastCaptureAt"] = opt(s.last_capture_at);
  return j;
}

OrderedJson to_json(const QueueStatus& s) {
  OrderedJson j;
  j["pending"] = s.pending;
  j["uploading"] = s.uploading;
  j["failed"] = s.failed;
  j["oldestPendingAt"] = opt(s.oldest_pending_at);
  return j;
}

OrderedJson to_json(const CaptureSummary& c) {
  OrderedJson j;
  j["id"] = c.id;
  j["userId"] = c.user_id;
  j["organisationId"] = c.organisation_id;
  j["projectId"] = c.project_id;
  j["taskId"] = opt(c.task_id);
  j["customTaskName"] = opt(c.custom_task_name);
  j["capturedAt"] = c.captured_at;
  j["intervalMinutes"] = c.interval_minutes;
  j["keyboardCount"] = c.keyboard_count;
  j["mouseCount"] = c.mouse_count;
  j["idleSeconds"] = opt(c.idle_seconds);
  j["windowTitle"] = opt(c.window_title);
  j["appName"] = opt(c.app_name);
  j["monitorCount"] = c.monitor_count;
  j["status"] = c.status;
  j["lastError"] = opt(c.last_error);
  j["thumbnailDataUrl"] = c.thumbnail_data_url;
  return j;
}

OrderedJson to_json(const NetworkStatus& n) {
  OrderedJson j;
  j["online"] = n.online;
  j["lastOnlineAt"] = opt(n.last_online_at);
  return j;
}

OrderedJson to_json(const PermissionsReport& r) {
  OrderedJson j;
  j["platform"] = r.platform;
  j["displayServer"] = opt(r.display_server);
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
  return j;
}

OrderedJson to_json(const UpdateProgress& p) {
  static constexpr std::string_view kPhases[] = {"downloading", "verifying", "installing"};
  OrderedJson j;
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = opt(p.total_bytes);
  j["phase"] = kPhases[static_cast<int>(p.phase)];
  return j;
}

OrderedJson to_json(const TrackingConsent& c) {
  OrderedJson j;
  j["version"] = c.version;
  j["acceptedAt"] = c.accepted_at;
  return j;
}

OrderedJson to_json(const LastSelection& s) {
  OrderedJson j;
  j["userId"] = s.user_id;
  j["organisationId"] = s.organisation_id;
  j["projectId"] = s.project_id;
  j["projectName"] = s.project_name;
  j["taskId"] = opt(s.task_id);
  j["customTaskName"] = opt(s.custom_task_name);
  j["taskLabel"] = s.task_label;
  return j;
}

OrderedJson to_json(const DesktopPreferences& p) {
  OrderedJson j;
  j["rememberMe"] = p.remember_me;
  j["loginAutomatically"] = p.login_automatically;
  j["startOnLogin"] = p.start_on_login;
  j["minimizeToTray"] = p.minimize_to_tray;
  j["hideCaptureNotifications"] = p.hide_capture_notifications;
  j["taskReminderMinutes"] = opt(p.task_reminder_minutes);
  j["lastEmail"] = opt(p.last_email);
  j["lastSelection"] = p.last_selection ? to_json(*p.last_selection) : OrderedJson(nullptr);
  OrderedJson consents = OrderedJson::object();
  for (const auto& [key, consent] : p.consents) consents[key] = to_json(consent);
  j["consents"] = std::move(consents);
  j["permissionsOnboarded"] = p.permissions_onboarded;
  return j;
}

std::string_view event_name(const Event& event) {
  static constexpr std::string_view kNames[] = {
      "quorvel://tracker-state",     "quorvel://queue",        "quorvel://capture",
      "quorvel://network",           "quorvel://auth-token-needed", "quorvel://tray-action",
      "quorvel://second-instance",   "quorvel://permissions",  "quorvel://update-progress",
      "quorvel://preferences",
  };
  return kNames[event.index()];
}

OrderedJson event_payload(const Event& event) {
  return std::visit(
      [](const auto& p) -> OrderedJson {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AuthTokenNeeded>) {
          static constexpr std::string_view kReasons[] = {"missing", "expiring", "rejected"};
          OrderedJson j;
          j["reason"] = kReasons[static_cast<int>(p.reason)];
          return j;
        } else if constexpr (std::is_same_v<T, TrayAction>) {
          static constexpr std::string_view kActions[] = {"start",    "stop",          "change-task",
                                                          "settings", "check-updates", "sign-out"};
          OrderedJson j;
          j["action"] = kActions[static_cast<int>(p.action)];
          return j;
        } else if constexpr (std::is_same_v<T, SecondInstance>) {
          OrderedJson j;
          j["args"] = p.args;
          return j;
        } else {
          return to_json(p);
        }
      },
      event);
}

void EventSink::set_delivery(std::shared_ptr<EventDelivery> delivery) {
  std::lock_guard lock(mutex_);
  delivery_ = std::move(delivery);
}

void EventSink::set_tray_refresh(TrayRefresh refresh) {
  std::lock_guard lock(mutex_);
  tray_refresh_ = refresh ? std::make_shared<TrayRefresh>(std::move(refresh)) : nullptr;
}

void EventSink::emit(const Event& event) noexcept {
  std::shared_ptr<EventDelivery> delivery;
  std::shared_ptr<TrayRefresh> tray;
  {
    std::lock_guard lock(mutex_);
    delivery = delivery_;
    tray = tray_refresh_;
  }
  const std::string_view name = event_name(event);
  if (const auto* snapshot = std::get_if<TrackerSnapshot>(&event); snapshot && tray) {
    try {
      if (!(*tray)(*snapshot)) kShellLog.debug("tray update not posted", {{"error", "main loop gone"}});
    } catch (const std::exception& e) {
      kShellLog.debug("tray update not posted", {{"error", e.what()}});
    }
  }
  std::string payload;
  try {
    payload = event_payload(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    kShellLog.warn("event payload not serialisable", {{"event", name}, {"error", e.what()}});
    return;
  }
  if (!delivery) return;  // no interface yet: the event is lost, as events are
  try {
    if (auto err = delivery->deliver(name, payload))
      kShellLog.warn("event not delivered", {{"event", name}, {"error", *err}});
  } catch (const std::exception& e) {
    kShellLog.warn("event not delivered", {{"event", name}, {"error", e.what()}});
  }
}

}  // namespace quorvel
