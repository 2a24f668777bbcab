#include "sensors/wayland_protocols.hpp"

namespace quorvel::sensors::wl {
namespace {

// Argument types of the messages below, indexed by each message's `types` pointer; null for
// arguments that are not objects.
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kKdeGetTimeoutTypes[] = {&kde_idle_timeout, &wl_seat_interface, nullptr};
const wl_interface* kExtGetNotificationTypes[] = {&ext_idle_notification, nullptr,
                                                  &wl_seat_interface};
const wl_interface* kToplevelTypes[] = {&foreign_toplevel_handle};
const wl_interface* kActivateTypes[] = {&wl_seat_interface};
const wl_interface* kRectangleTypes[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kOutputTypes[] = {&wl_output_interface};
const wl_interface* kParentTypes[] = {&foreign_toplevel_handle};

const wl_message kKdeIdleRequests[] = {{"get_idle_timeout", "nou", kKdeGetTimeoutTypes}};
const wl_message kKdeTimeoutRequests[] = {{"release", "", kNoTypes},
                                          {"simulate_user_activity", "", kNoTypes}};
const wl_message kIdleEvents[] = {{"idle", "", kNoTypes}, {"resumed", "", kNoTypes}};
const wl_message kExtNotifierRequests[] = {
    {"destroy", "", kNoTypes}, {"get_idle_notification", "nuo", kExtGetNotificationTypes}};
const wl_message kExtNotificationRequests[] = {{"destroy", "", kNoTypes}};
const wl_message kExtNotificationEvents[] = {{"idled", "", kNoTypes}, {"resumed", "", kNoTypes}};

const wl_message kManagerRequests[] = {{"stop", "", kNoTypes}};
const wl_message kManagerEvents[] = {{"toplevel", "n", kToplevelTypes}, {"finished", "", kNoTypes}};
const wl_message kHandleRequests[] = {
    {"set_maximized", "", kNoTypes},
    {"unset_maximized", "", kNoTypes},
    {"set_minimized", "", kNoTypes},
    {"unset_minimized", "", kNoTypes},
    {"activate", "o", kActivateTypes},
    {"close", "", kNoTypes},
    {"set_rectangle", "oiiii", kRectangleTypes},
    {"destroy", "", kNoTypes},
    {"set_fullscreen", "2?o", kOutputTypes},
    {"unset_fullscreen", "2", kNoTypes},
};
const wl_message kHandleEvents[] = {
    {"title", "s", kNoTypes},
    {"app_id", "s", kNoTypes},
    {"output_enter", "o", kOutputTypes},
    {"output_leave", "o", kOutputTypes},
    {"state", "a", kNoTypes},
    {"done", "", kNoTypes},
    {"closed", "", kNoTypes},
    {"parent", "3?o", kParentTypes},
};

}  // namespace

const wl_interface kde_idle = {"org_kde_kwin_idle", 1, 1, kKdeIdleRequests, 0, nullptr};
const wl_interface kde_idle_timeout = {"org_kde_kwin_idle_timeout", 1, 2,
                                       kKdeTimeoutRequests,         2, kIdleEvents};
const wl_interface ext_idle_notifier = {"ext_idle_notifier_v1", 1, 2,
                                        kExtNotifierRequests,   0, nullptr};
const wl_interface ext_idle_notification = {"ext_idle_notification_v1", 1, 1,
                                            kExtNotificationRequests,   2, kExtNotificationEvents};
const wl_interface foreign_toplevel_manager = {
    "zwlr_foreign_toplevel_manager_v1", 3, 1, kManagerRequests, 2, kManagerEvents};
const wl_interface foreign_toplevel_handle = {
    "zwlr_foreign_toplevel_handle_v1", 3, 10, kHandleRequests, 8, kHandleEvents};

}  // namespace quorvel::sensors::wl
