#pragma once
// The three compositor protocols the sensors speak, declared for libwayland-client the way
// wayland-scanner would declare them: org_kde_kwin_idle (KDE, and sway before 1.8),
// ext-idle-notify-v1 (the standard idle protocol), and wlr-foreign-toplevel-management-v1
// (wlroots compositors' window list). Written by hand from the protocols' XML: they are
// small, and the window list's XML is not packaged by Debian.
#include <wayland-client.h>

#include <cstdint>

namespace quorvel::sensors::wl {

extern const wl_interface kde_idle;                  // org_kde_kwin_idle v1
extern const wl_interface kde_idle_timeout;          // org_kde_kwin_idle_timeout v1
extern const wl_interface ext_idle_notifier;         // ext_idle_notifier_v1 v1
extern const wl_interface ext_idle_notification;     // ext_idle_notification_v1 v1
extern const wl_interface foreign_toplevel_manager;  // zwlr_foreign_toplevel_manager_v1 v3
extern const wl_interface foreign_toplevel_handle;   // zwlr_foreign_toplevel_handle_v1 v3

// Request opcodes.
inline constexpr int kKdeIdleGetTimeout = 0;       // (new_id, seat, timeout ms)
inline constexpr int kKdeIdleTimeoutRelease = 0;   // destructor
inline constexpr int kExtIdleNotifierDestroy = 0;  // destructor
inline constexpr int kExtIdleGetNotification = 1;  // (new_id, timeout ms, seat)
inline constexpr int kExtIdleNotificationDestroy = 0;
inline constexpr int kToplevelManagerStop = 0;
inline constexpr int kToplevelHandleDestroy = 7;
// The handle's state array entry for the focused window.
inline constexpr std::uint32_t kToplevelStateActivated = 2;

}  // namespace quorvel::sensors::wl
