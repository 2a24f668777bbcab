#pragma once
// The records that the tracking commands take, and their decoding.
#include <cstdint>
#include <optional>
#include <string>

#include "core.hpp"
#include "events.hpp"
#include "util/json.hpp"

namespace quorvel {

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

struct StartTrackingRequest {
  TrackingTarget target;
  TrackerSettings settings;
  std::optional<TrackingConsent> consent;
};

enum class StopReason : std::uint8_t { User, TaskChange, SignOut, UpdateRequired, Quit };

}  // namespace quorvel

namespace quorvel::json {
template <>
struct Decode<TrackingTarget> {
  static Decoded<TrackingTarget> decode(const Json& j);
};
template <>
struct Decode<TrackingConsent> {
  static Decoded<TrackingConsent> decode(const Json& j);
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
