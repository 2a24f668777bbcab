#include "shell/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace quorvel::shell {

std::expected<std::filesystem::path, std::string> runtime_dir(EnvLookup env) {
  std::filesystem::path dir;
  if (auto base = env("XDG_RUNTIME_DIR"); base && std::filesystem::path(*base).is_absolute())
    dir = std::filesystem::path(*base) / "quorvel";
  else
    dir = "/tmp/quorvel-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  // /tmp is shared: a directory planted by someone else must not be used
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + ": not a directory");
  if (st.st_uid != getuid()) return std::unexpected(dir.string() + ": owned by another user");
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return dir;
}

}  // namespace quorvel::shell
