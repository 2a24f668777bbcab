#pragma once
// The program's private runtime directory: $XDG_RUNTIME_DIR/quorvel, or /tmp/quorvel-<uid>
// when there is no runtime directory. Created 0700; one that another user owns, or that is
// not a directory, is refused (the single-instance socket and the tray icons live there).
#include <expected>
#include <filesystem>
#include <string>

#include "app/lib.hpp"

namespace quorvel::shell {

std::expected<std::filesystem::path, std::string> runtime_dir(EnvLookup env = process_env);

}  // namespace quorvel::shell
