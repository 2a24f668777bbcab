#pragma once
// The updater settings this build was configured with (the production feed and the release
// key come from the build configuration, never from the code).
#include <string_view>

#include "shell/updater/updater.hpp"

namespace quorvel::shell {
UpdaterConfig release_updater_config(std::string_view current_version);
}
