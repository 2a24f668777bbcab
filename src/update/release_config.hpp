#pragma once
// The updater settings this build was configured with (the production feed and the release
// key come from the build configuration, never from the code).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/updater.hpp"

namespace quorvel::update {
UpdaterConfig release_updater_config(std::string_view current_version);

// Development builds only: QUORVEL_UPDATE_URL (a feed with the same placeholders) and
// QUORVEL_UPDATE_PUBLIC_KEY (a key as Base64 of the .pub file) replace the build's feed and
// release key, so a local server can offer releases signed with a key of its own, and plain
// HTTP to this machine is allowed. Release builds ignore both and speak HTTPS only. Answers
// the names of the settings applied, for the log.
std::vector<std::string> apply_development_update_settings(
    UpdaterConfig& config, std::string_view channel,
    const std::function<std::optional<std::string>(const char*)>& env);
}  // namespace quorvel::update
