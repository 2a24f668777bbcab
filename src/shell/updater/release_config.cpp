/*
 * Fills the updater's settings from build-time macros, with a fixed "linux" target, a signed
 * version required, and the caller's current version copied in.
 */
#include "shell/updater/release_config.hpp"

namespace quorvel::shell {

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

}  // namespace quorvel::shell
