/*
 * Turns the event-only payload records into JSON and sends events out through EventSink. emit
 * copies its three hooks under the mutex, then runs them without it, in order: the watch, the tray
 * refresh for tracker snapshots, and finally delivery of the serialised payload. Each failure is
 * logged and swallowed, so emit never throws to its caller.
 */
#include "bridge/events.hpp"

#include <exception>

#include "diag/logger.hpp"

namespace quorvel {
namespace {
constexpr diag::Logger kShellLog{"quorvel_desktop_lib::shell"};
}  // namespace

OrderedJson to_json(const AuthTokenNeeded& e) {
  static constexpr std::string_view kReasons[] = {"missing", "expiring", "rejected"};
  OrderedJson j;
  // The table follows the order of TokenNeededReason, so the enum value picks its string.
  j["reason"] = kReasons[static_cast<int>(e.reason)];
  return j;
}

OrderedJson to_json(const TrayAction& e) {
  // The order follows TrayActionKind, from Start to SignOut.
  static constexpr std::string_view kActions[] = {"start",    "stop",          "change-task",
                                                  "settings", "check-updates", "sign-out"};
  OrderedJson j;
  j["action"] = kActions[static_cast<int>(e.action)];
  return j;
}

OrderedJson to_json(const SecondInstance& e) {
  OrderedJson j;
  j["args"] = e.args;
  return j;
}

OrderedJson to_json(const TaskReminderDue&) {
  // An empty object rather than null, so the payload is {}.
  return OrderedJson::object();
}

OrderedJson to_json(const HeartbeatAnswer& e) {
  OrderedJson j;
  // An empty string stands for "none" and is written as null:
  // {"minSupportedVersion":null,"updateRequired":false,"configVersion":null}.
  j["minSupportedVersion"] =
      e.min_supported_version.empty() ? OrderedJson() : OrderedJson(e.min_supported_version);
  j["updateRequired"] = e.update_required;
  j["configVersion"] = e.config_version.empty() ? OrderedJson() : OrderedJson(e.config_version);
  return j;
}

void EventSink::set_delivery(std::shared_ptr<EventDelivery> delivery) {
  std::lock_guard lock(mutex_);
  delivery_ = std::move(delivery);
}

void EventSink::set_tray_refresh(TrayRefresh refresh) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as nullptr, so emit skips it. The shared_ptr lets emit keep the
  // function alive while calling it, even if it is replaced at the same moment.
  tray_refresh_ = refresh ? std::make_shared<TrayRefresh>(std::move(refresh)) : nullptr;
}

void EventSink::set_watch(Watch watch) {
  std::lock_guard lock(mutex_);
  watch_ = watch ? std::make_shared<Watch>(std::move(watch)) : nullptr;
}

void EventSink::emit(const Event& event) noexcept {
  std::shared_ptr<EventDelivery> delivery;
  std::shared_ptr<TrayRefresh> tray;
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    // Only copies are taken under the lock. A hook that calls a setter while running therefore
    // does not deadlock on the non-recursive mutex.
    delivery = delivery_;
    tray = tray_refresh_;
    watch = watch_;
  }
  const std::string_view name = event.name();
  if (watch) {
    try {
      (*watch)(name);
    } catch (const std::exception& e) {
      kShellLog.debug("event watch failed", {{"event", name}, {"error", e.what()}});
    }
  }
  // Only a TrackerSnapshot event carries a snapshot, so the tray is refreshed for the tracker's
  // state alone.
  if (const auto* snapshot = event.snapshot(); snapshot && tray) {
    try {
      if (!(*tray)(*snapshot))
        kShellLog.debug("tray update not posted", {{"error", "main loop gone"}});
    } catch (const std::exception& e) {
      kShellLog.debug("tray update not posted", {{"error", e.what()}});
    }
  }
  std::string payload;
  try {
    // Compact output with non-ASCII characters kept as they are. The strict handler throws on
    // invalid UTF-8 in a string, and the event is then dropped before delivery.
    payload = event.payload().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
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
