#pragma once
// The program's private runtime directory: $XDG_RUNTIME_DIR/quorvel, or quorvel-<uid> in the
// shared temporary folder when there is no runtime directory. Created 0700; one that another
// user owns, or that is not a directory, is never used (the single-instance socket and the tray
// icons live there): in the shared temporary folder anyone may have made that name first, so
// the program then falls back to a private folder under its state directory.
#include <expected>
#include <filesystem>
#include <string>

#include "app/lib.hpp"

namespace quorvel::shell {

std::expected<std::filesystem::path, std::string> runtime_dir(
    EnvLookup env = process_env, const std::filesystem::path& shared_tmp = "/tmp");

}  // namespace quorvel::shell
