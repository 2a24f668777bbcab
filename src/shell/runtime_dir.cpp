#include "shell/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace quorvel::shell {
namespace {

// The folder, made 0700 if missing; refused unless it is a directory of this user, which is
// then made private again if its mode was loosened.
std::expected<std::filesystem::path, std::string> private_dir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + ": not a directory");
  if (st.st_uid != getuid()) return std::unexpected(dir.string() + ": owned by another user");
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return dir;
}

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_dir(
    EnvLookup env, const std::filesystem::path& shared_tmp) {
  if (auto base = env("XDG_RUNTIME_DIR"); base && std::filesystem::path(*base).is_absolute())
    return private_dir(std::filesystem::path(*base) / "quorvel");
  auto shared = private_dir(shared_tmp / ("quorvel-" + std::to_string(getuid())));
  if (shared) return shared;
  // Someone took the name first: a folder of our own under the state directory instead.
  auto dirs = resolve_directories(env);
  if (!dirs || !dirs->log) return shared;
  std::error_code ec;
  std::filesystem::create_directories(*dirs->log, ec);
  if (ec) return std::unexpected(dirs->log->string() + ": " + ec.message());
  return private_dir(*dirs->log / "runtime");
}

}  // namespace quorvel::shell
