#pragma once
// The twelve events the core sends to the interface and the EventSink that delivers them. A
// payload record names its event once (kEventName) and serialises with to_json; records
// owned by a subsystem (the preferences) name theirs beside their definition.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"

namespace quorvel {

// The event a payload record travels as; empty for a record that is no event.
template <class T>
inline constexpr std::string_view kEventName{};

template <class T>
concept EventPayload = (!kEventName<T>.empty()) && requires(const T& payload) {
  { to_json(payload) } -> std::same_as<OrderedJson>;
};

// --- payloads that exist only as events ------------------------------------------------------

enum class TokenNeededReason : std::uint8_t { Missing, Expiring, Rejected };
struct AuthTokenNeeded {
  TokenNeededReason reason;
};
OrderedJson to_json(const AuthTokenNeeded& e);

enum class TrayActionKind : std::uint8_t {
  Start,
  Stop,
  ChangeTask,
  Settings,
  CheckUpdates,
  SignOut
};
struct TrayAction {
  TrayActionKind action;
};
OrderedJson to_json(const TrayAction& e);

struct SecondInstance {
  std::vector<std::string> args;
};
OrderedJson to_json(const SecondInstance& e);

// The task reminder is due while tracking runs: the page asks for the task (the core has
// shown the window).
struct TaskReminderDue {};
OrderedJson to_json(const TaskReminderDue& e);

// The organisation's answer to the core's heartbeat, for the page's banners and its copy of
// the configuration. The core has acted on it already: a run stopped for an update
// required, the tracker's settings reloaded for a new configuration version.
struct HeartbeatAnswer {
  std::string min_supported_version;  // empty when the answer had none
  bool update_required = false;
  std::string config_version;  // empty when the answer had none
};
OrderedJson to_json(const HeartbeatAnswer& e);

template <>
inline constexpr std::string_view kEventName<TrackerSnapshot> = "quorvel://tracker-state";
template <>
inline constexpr std::string_view kEventName<QueueStatus> = "quorvel://queue";
template <>
inline constexpr std::string_view kEventName<CaptureSummary> = "quorvel://capture";
template <>
inline constexpr std::string_view kEventName<NetworkStatus> = "quorvel://network";
template <>
inline constexpr std::string_view kEventName<AuthTokenNeeded> = "quorvel://auth-token-needed";
template <>
inline constexpr std::string_view kEventName<TrayAction> = "quorvel://tray-action";
template <>
inline constexpr std::string_view kEventName<SecondInstance> = "quorvel://second-instance";
template <>
inline constexpr std::string_view kEventName<PermissionsReport> = "quorvel://permissions";
template <>
inline constexpr std::string_view kEventName<UpdateProgress> = "quorvel://update-progress";
template <>
inline constexpr std::string_view kEventName<TaskReminderDue> = "quorvel://task-reminder";
template <>
inline constexpr std::string_view kEventName<HeartbeatAnswer> = "quorvel://heartbeat";
// quorvel://preferences: state/preferences.hpp

// One event: its name and its payload in JSON. Built from any payload record.
class Event {
 public:
  template <EventPayload T>
  Event(const T& payload) : name_(kEventName<T>), payload_(to_json(payload)) {  // NOLINT: implicit
    if constexpr (std::same_as<T, TrackerSnapshot>) snapshot_ = payload;
  }

  std::string_view name() const { return name_; }
  const OrderedJson& payload() const { return payload_; }
  // The tracker's state, which the tray also shows; null for every other event.
  const TrackerSnapshot* snapshot() const { return snapshot_ ? &*snapshot_ : nullptr; }

 private:
  std::string_view name_;
  OrderedJson payload_;
  std::optional<TrackerSnapshot> snapshot_;
};

// "quorvel://tracker-state", "quorvel://queue", ...
inline std::string_view event_name(const Event& event) {
  return event.name();
}
inline const OrderedJson& event_payload(const Event& event) {
  return event.payload();
}

// Where events go: the main window's web view, or standard output in the headless bridge.
class EventDelivery {
 public:
  virtual ~EventDelivery() = default;
  // An error text when the event could not be delivered. Called with core locks held (the
  // engine publishes its state under its lock): it only queues, the writing happens on the
  // delivery's own side (a thread of its own, the main loop).
  virtual std::optional<std::string> deliver(std::string_view name,
                                             const std::string& payload_json) = 0;
};

// The single emitter of every event. `emit` may be called from any thread, takes no lock of
// the core, and never fails or blocks its caller: an event with nowhere to go is dropped.
class EventSink {
 public:
  using TrayRefresh = std::function<bool(const TrackerSnapshot&)>;  // false: not posted
  // Told the name of every event, on the emitting thread and possibly under core locks: it
  // may only wake someone (the background duties plan by the tracker and the preferences).
  using Watch = std::function<void(std::string_view name)>;

  void emit(const Event& event) noexcept;

  void set_delivery(std::shared_ptr<EventDelivery> delivery);
  void set_tray_refresh(TrayRefresh refresh);
  void set_watch(Watch watch);

 private:
  std::mutex mutex_;  // guards the two slots only, never held while delivering
  std::shared_ptr<EventDelivery> delivery_;
  std::shared_ptr<TrayRefresh> tray_refresh_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace quorvel
