/*
 * Builds the updater settings from values fixed at build time. The beta and staging channels may
 * also replace the feed and release key from the environment, and the caller gets back the names
 * of the settings that took effect.
 */
#include "update/release_config.hpp"

#include "util/text.hpp"

namespace quorvel::update {

UpdaterConfig release_updater_config(std::string_view current_version) {
  UpdaterConfig config;
  config.endpoint = QUORVEL_UPDATE_ENDPOINT;
  config.public_key = QUORVEL_UPDATE_PUBLIC_KEY;
  config.require_signed_version = true;
  config.target = "linux";
  config.arch = QUORVEL_UPDATE_ARCH;
  config.current_version = std::string(current_version);
  return config;
}

std::vector<std::string> apply_development_update_settings(
    UpdaterConfig& config, std::string_view channel,
    const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<std::string> applied;
  if (channel != "beta" && channel != "staging") return applied;
  config.allow_local_http = true;  // the local development server's feed and releases
  // Each value is trimmed first. A missing, non-UTF-8 or blank value keeps the build's own setting
  // and is left out of the returned names.
  auto take = [&](const char* name, std::string& into) {
    auto v = env(name);
    if (!v || !util::is_valid_utf8(*v)) return;
    auto text = std::string(util::trim(*v));
    if (text.empty()) return;
    into = std::move(text);
    applied.emplace_back(name);
  };
  take("QUORVEL_UPDATE_URL", config.endpoint);
  take("QUORVEL_UPDATE_PUBLIC_KEY", config.public_key);
  return applied;
}

}  // namespace quorvel::update
