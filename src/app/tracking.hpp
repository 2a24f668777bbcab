#pragma once
// Tracking control: whether a run may start, starting and stopping runs, the tracker's state,
// the organisation's settings, and the signed-in user's credentials. Works on the tracking
// engine (its lock, state and ports) and never captures anything itself.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "bridge/error.hpp"
#include "bridge/records.hpp"
#include "engine/engine.hpp"

namespace quorvel {

[[nodiscard]] BridgeResult<TrackerSnapshot> tracker_start(Core& core,
                                                          const StartTrackingRequest& request);
TrackerSnapshot tracker_stop(Core& core, StopReason reason);
TrackerSnapshot tracker_snapshot(Core& core);
[[nodiscard]] BridgeResult<TrackerSnapshot> tracker_update_settings(
    Core& core, const TrackerSettings& settings);
[[nodiscard]] BridgeResult<void> auth_set(Core& core, CoreAuth auth);
void auth_clear(Core& core);

// The core's part of quitting: stop with "quit", wait for a running capture (at most
// `limit`), fold the queue's write-ahead log.
[[nodiscard]] BridgeResult<void> prepare_quit(
    Core& core, std::chrono::milliseconds limit = std::chrono::seconds{15});

// An API base is an absolute https URL with a host; development builds also take plain http
// to localhost or 127.0.0.1. The text is trimmed first.
bool api_base_url_allowed(std::string_view url, bool development_build);

}  // namespace quorvel
