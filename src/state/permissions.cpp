/*
 * Works out the session's display server from environment variables read through an injected
 * lookup, and derives both the input-count policy and the Linux provider's report from it. On
 * Linux there is nothing to grant, so the provider answers a request with a fresh report and a
 * settings call with success. PermissionsService wraps any provider. get, request and recheck
 * store the report as last_ under mutex_, then call changed, which copies the hook under the lock
 * and runs the event sink and hook after releasing it. Only request and a recheck that sees a
 * difference emit the event.
 */
#include "state/permissions.hpp"

namespace quorvel::state {
namespace {

bool non_empty(const std::optional<std::string>& v) {
  return v && !v->empty();
}

}  // namespace

DisplayServer detect_display_server(const EnvFn& env) {
  // WAYLAND_DISPLAY and XDG_SESSION_TYPE are tested before DISPLAY, so {WAYLAND_DISPLAY
  // "wayland-0", DISPLAY ":0"} resolves to Wayland. An empty value counts as unset, while
  // XDG_SESSION_TYPE must be exactly "wayland".
  if (non_empty(env("WAYLAND_DISPLAY")) ||
      env("XDG_SESSION_TYPE") == std::optional<std::string>("wayland"))
    return DisplayServer::Wayland;
  if (non_empty(env("DISPLAY"))) return DisplayServer::X11;
  return DisplayServer::None;
}

// None yields nullopt, which the report carries as an absent display server.
std::optional<std::string> display_server_name(DisplayServer server) {
  switch (server) {
    case DisplayServer::X11:
      return "x11";
    case DisplayServer::Wayland:
      return "wayland";
    case DisplayServer::None:
      break;
  }
  return std::nullopt;
}

InputCountsPolicy input_counts_policy(DisplayServer server) {
  // XWayland delivers only the input that goes to X clients: counts would be a fraction
  if (server == DisplayServer::Wayland) return {false, false};
  return {true, true};
}

InputCountsPolicy wayland_input_counts_policy(bool devices_readable, bool idle_route) {
  if (devices_readable) return {true, true, false};
  // Without readable devices counts stay off and idle_route sets both the threshold and
  // activity_from_idle, e.g. (false, true) gives {false, true, true}.
  return {false, idle_route, idle_route};
}

std::string_view PermissionsError::code() const {
  return kind() == Kind::Request ? "request" : "open_settings";
}

std::string PermissionsError::display() const {
  return kind() == Kind::Request ? "could not ask for the permission"
                                 : "could not open the permission settings";
}

BridgeError PermissionsError::to_bridge() const {
  return BridgeError(ErrorCode::Internal, display());
}

PermissionsReport LinuxPermissionsProvider::report() {
  PermissionsReport r;
  r.platform = "LINUX";
  r.display_server = display_server_name(server_);
  if (server_ == DisplayServer::Wayland)
    r.limitations = {"input-counts", "active-window", "screenshot-portal"};
  // no item to grant, so nothing required is missing
  r.ready = true;
  r.restart_required = false;
  return r;
}

PermissionsResult<PermissionsReport> LinuxPermissionsProvider::request(PermissionKind) {
  return report();
}

PermissionsResult<void> LinuxPermissionsProvider::open_settings(PermissionKind) {
  return {};
}

PermissionsService::PermissionsService(std::shared_ptr<PermissionsProvider> provider,
                                       std::shared_ptr<EventSink> events)
    : provider_(std::move(provider)), events_(std::move(events)) {}

void PermissionsService::set_changed_hook(ChangedHook hook) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null so changed skips it; holding it through a shared pointer
  // lets a caller that already copied the pointer finish running the old hook after a replacement.
  hook_ = hook ? std::make_shared<const ChangedHook>(std::move(hook)) : nullptr;
}

std::optional<PermissionsReport> PermissionsService::last_report() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void PermissionsService::changed(const PermissionsReport& report, bool emit) {
  std::shared_ptr<const ChangedHook> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and released before calling out, so a hook or sink that calls back
    // into the service does not block on mutex_.
    hook = hook_;
  }
  if (emit && events_) events_->emit(report);
  if (hook) (*hook)(report.ready);
}

PermissionsReport PermissionsService::get() {
  PermissionsReport report = provider_->report();
  {
    std::lock_guard lock(mutex_);
    last_ = report;
  }
  changed(report, false);
  return report;
}

PermissionsResult<PermissionsReport> PermissionsService::request(PermissionKind kind) {
  auto report = provider_->request(kind);
  // A failed request returns the error as is, leaving last_, the event and the hook untouched.
  if (!report) return report;
  {
    std::lock_guard lock(mutex_);
    last_ = *report;
  }
  changed(*report, true);
  return report;
}

PermissionsResult<void> PermissionsService::open_settings(PermissionKind kind) {
  return provider_->open_settings(kind);
}

bool PermissionsService::recheck() {
  PermissionsReport report = provider_->report();
  bool differs;
  {
    std::lock_guard lock(mutex_);
    // When last_ is still nullopt (no get or request yet), any report differs, so the first
    // recheck reports a change.
    differs = last_ != report;
    last_ = report;
  }
  if (differs) changed(report, true);
  return differs;
}

}  // namespace quorvel::state
