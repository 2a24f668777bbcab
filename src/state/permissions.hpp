#pragma once
// OS permissions: what the system lets the app see, as a PermissionsReport whose "ready"
// verdict gates tracking.
//
// On Linux there is nothing to grant: an X11 session lets every client read input, windows
// and the screen, so the report lists no items and is ready. A Wayland session hides other
// apps' input and windows and asks the user to pick a screen, so the report lists those
// limitations (and tracking records no input counts there).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/events.hpp"
#include "bridge/kind_error.hpp"

namespace quorvel::state {

enum class DisplayServer : std::uint8_t { None, X11, Wayland };

using EnvFn = std::function<std::optional<std::string>(const char* name)>;

// WAYLAND_DISPLAY set or XDG_SESSION_TYPE "wayland": Wayland (even with DISPLAY, which is
// then XWayland and sees only X clients). Else DISPLAY: X11. Else none.
DisplayServer detect_display_server(const EnvFn& env);
// "x11", "wayland", or nothing.
std::optional<std::string> display_server_name(DisplayServer server);

// How the engine treats input counts on this display server: where other apps' input is
// hidden, counts are recorded as 0 and no interval is skipped for low activity.
struct InputCountsPolicy {
  bool counts_enabled = true;
  bool threshold_enforced = true;
  // the idle route decides: an interval is active when input came during it
  bool activity_from_idle = false;
};
InputCountsPolicy input_counts_policy(DisplayServer server);
// A Wayland session: counts where the input devices can be read; otherwise, where the
// session tells the idle time, the idle route decides whether an interval was active.
InputCountsPolicy wayland_input_counts_policy(bool devices_readable, bool idle_route);

// Why the platform could not ask for a permission or open its settings page: the kind and
// the platform's own text.
enum class PermissionsErrorKind : std::uint8_t { Request, OpenSettings };

class PermissionsError : public KindError<PermissionsError, PermissionsErrorKind> {
 public:
  using KindError::KindError;
  // "request", "open_settings" (log fields).
  std::string_view code() const;
  // "could not ask for the permission", "could not open the permission settings".
  std::string display() const;
  // INTERNAL with the display text.
  BridgeError to_bridge() const;
};

template <class T>
using PermissionsResult = util::Result<T, PermissionsError>;

// The engine's port: the current report, read at a start and at every capture moment.
class PermissionsProbe {
 public:
  virtual ~PermissionsProbe() = default;
  virtual PermissionsReport report() = 0;
};

// The platform's provider: the report, asking for a permission, and the settings page.
class PermissionsProvider : public PermissionsProbe {
 public:
  // A fresh report after asking (or, when there is nothing to ask, without asking).
  virtual PermissionsResult<PermissionsReport> request(PermissionKind kind) = 0;
  virtual PermissionsResult<void> open_settings(PermissionKind kind) = 0;
};

class LinuxPermissionsProvider final : public PermissionsProvider {
 public:
  explicit LinuxPermissionsProvider(DisplayServer server) : server_(server) {}
  PermissionsReport report() override;
  // Nothing to grant on Linux: no prompt, no settings page is opened.
  PermissionsResult<PermissionsReport> request(PermissionKind kind) override;
  PermissionsResult<void> open_settings(PermissionKind kind) override;

 private:
  DisplayServer server_;
};

// What the three permission commands and the window's focus re-check do around the
// provider: keep the last report handed out, tell the interface ("quorvel://permissions")
// and the engine (`permissions_changed`) of changes.
class PermissionsService {
 public:
  using ChangedHook = std::function<void(bool ready)>;

  PermissionsService(std::shared_ptr<PermissionsProvider> provider,
                     std::shared_ptr<EventSink> events);

  // The engine's permissions_changed; set once the engine exists.
  void set_changed_hook(ChangedHook hook);
  // The provider, as the engine's port.
  std::shared_ptr<PermissionsProbe> probe() const { return provider_; }

  // permissions_get: report, keep it, tell the engine.
  PermissionsReport get();
  // permissions_request: on success keep it, emit it, tell the engine.
  PermissionsResult<PermissionsReport> request(PermissionKind kind);
  // permissions_open_settings: nothing kept or emitted.
  PermissionsResult<void> open_settings(PermissionKind kind);
  // The main window gained focus: emit and tell the engine only when the report changed.
  // True when it changed.
  bool recheck();

  std::optional<PermissionsReport> last_report() const;

 private:
  void changed(const PermissionsReport& report, bool emit);

  std::shared_ptr<PermissionsProvider> provider_;
  std::shared_ptr<EventSink> events_;
  mutable std::mutex mutex_;  // the last report and the hook; never held while calling out
  std::optional<PermissionsReport> last_;
  std::shared_ptr<const ChangedHook> hook_;
};

}  // namespace quorvel::state
