#include "update/install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "diag/logger.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
constexpr diag::Logger kLog{"quorvel_desktop_lib::shell::updater"};
constexpr std::string_view kWorkPrefix = ".quorvel-update-";
// Names no other program would use: the clean-up at start removes exactly these.
constexpr std::string_view kPreviousPrefix = ".quorvel-previous.";

fs::path previous_of(const fs::path& target) {
  return target.parent_path() / (std::string(kPreviousPrefix) + target.filename().string());
}

// Runs tar without a shell; the archive has been verified before it gets here.
bool unpack(const fs::path& archive, const fs::path& into) {
  std::vector<std::string> args = {"tar", "-xzf",        archive.string(),
                                   "-C",  into.string(), "--no-same-owner"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The release's own folder inside the unpacked archive.
fs::path release_root(const fs::path& unpacked) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) entries.push_back(e);
  if (entries.size() == 1 && entries[0].is_directory(ec) && !entries[0].is_symlink(ec))
    return entries[0].path();
  return unpacked;
}

// A plain file (no link, no folder, no device, one name only) gets `mode`; anything else is
// why the release is refused.
std::optional<std::string> take_plain_file(const fs::path& file, mode_t mode) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a plain file";  // nothing else is ever opened
  if (st.st_nlink != 1) return "a hard link, not a plain file";
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::strerror(errno);
  if (::fchmod(fd.get(), mode) != 0) return std::strerror(errno);
  return std::nullopt;
}

std::error_code flush_file(const fs::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {errno, std::generic_category()};
  return util::full_flush(fd.get());
}

std::vector<std::string> own_arguments() {
  std::string text;
  std::vector<std::string> args;
  if (util::read_file("/proc/self/cmdline", text)) return args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    args.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return args;
}

}  // namespace

std::optional<ProgramLocation> ProgramLocation::current() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return ProgramLocation{exe};
}

UpdateResult<void> check_replaceable(const ProgramLocation& program) {
  // access() also answers EROFS for a read-only mount
  if (::access(program.folder().c_str(), W_OK | X_OK) != 0)
    return std::unexpected(
        UpdateError(UpdateError::Kind::ManagedInstall, program.folder().string()));
  return {};
}

fs::path download_path(const ProgramLocation& program) {
  return program.folder() / (std::string(kWorkPrefix) + std::to_string(::getpid()) + ".tar.gz");
}

void InstalledRelease::roll_back() {
  for (auto it = swaps_.rbegin(); it != swaps_.rend(); ++it) {
    if (it->previous.empty()) {
      ::unlink(it->target.c_str());
    } else {
      ::rename(it->previous.c_str(), it->target.c_str());
    }
  }
  if (!swaps_.empty()) (void)util::flush_directory(swaps_.front().target.parent_path());
  swaps_.clear();
}

UpdateResult<InstalledRelease> install_release(const fs::path& archive,
                                               const ProgramLocation& program) {
  const fs::path folder = program.folder();
  std::string pattern = (folder / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(UpdateError(UpdateError::Kind::Write, "no room beside the program"));
  const fs::path staging = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{staging};

  if (!unpack(archive, staging))
    return std::unexpected(UpdateError(UpdateError::Kind::Failed, "the release did not unpack"));
  const fs::path root = release_root(staging);
  const std::string exe_name = program.executable.filename().string();
  std::vector<std::string> names;
  bool has_program = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    // Only plain files are installed, with modes of our choosing: the archive's own modes
    // (set-id bits, world-writable files) never reach the program's folder.
    if (auto refused = take_plain_file(e.path(), name == exe_name ? 0755 : 0644))
      return std::unexpected(UpdateError(UpdateError::Kind::Failed, name + ": " + *refused));
    if (name == exe_name)
      has_program = true;
    else
      names.push_back(name);
  }
  if (ec || !has_program)
    return std::unexpected(
        UpdateError(UpdateError::Kind::Failed, "the release has no " + exe_name));
  names.push_back(exe_name);  // the executable last: its rename is the moment of the switch

  std::vector<InstalledRelease::Swap> swaps;
  for (const auto& name : names) {
    const fs::path source = root / name;
    const fs::path target = folder / name;
    const fs::path previous = previous_of(target);
    InstalledRelease::Swap swap{target, {}};
    bool ok = !flush_file(source);
    if (ok && fs::exists(fs::symlink_status(target, ec))) {
      ::unlink(previous.c_str());
      ok = ::link(target.c_str(), previous.c_str()) == 0;
      if (ok) swap.previous = previous;
    }
    if (ok) ok = ::rename(source.c_str(), target.c_str()) == 0;
    if (!ok) {
      const std::string why = std::strerror(errno);
      if (!swap.previous.empty()) ::unlink(swap.previous.c_str());
      InstalledRelease(std::move(swaps)).roll_back();
      return std::unexpected(UpdateError(UpdateError::Kind::Write, name + ": " + why));
    }
    swaps.push_back(std::move(swap));
  }
  if (auto flushed = util::flush_directory(folder)) {
    InstalledRelease(std::move(swaps)).roll_back();
    return std::unexpected(UpdateError(UpdateError::Kind::Write, flushed.message()));
  }
  return InstalledRelease(std::move(swaps));
}

UpdateError restart(const ProgramLocation& program, InstalledRelease& installed) {
  auto args = own_arguments();
  if (args.empty()) args.push_back(program.executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program starts with nothing of this one open but the standard streams: an
  // inherited lock or socket would make it think another instance runs.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.executable.c_str(), argv.data());
  const std::string why = std::strerror(errno);
  installed.roll_back();
  return UpdateError(UpdateError::Kind::Failed, "restart: " + why);
}

void finish_previous_update(const ProgramLocation& program) {
  if (::access(program.folder().c_str(), W_OK | X_OK) != 0) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(program.folder(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPreviousPrefix) && !name.starts_with(kWorkPrefix)) continue;
    std::error_code gone;
    fs::remove_all(e.path(), gone);
  }
}

UpdateError install_update(Updater& updater, const std::optional<FeedAuth>& auth,
                           const ProgramLocation& program, const InstallHooks& hooks) {
  auto release = updater.check(auth, Updater::kInstallTimeout);
  if (!release) return release.error();
  if (!*release) return UpdateError(UpdateError::Kind::NoUpdate);
  if (auto ok = check_replaceable(program); !ok) return ok.error();
  const fs::path archive = download_path(program);
  ::unlink(archive.c_str());
  UpdateProgress last{};
  auto progress = [&](const UpdateProgress& p) {
    last = p;
    if (hooks.progress) hooks.progress(p);
  };
  if (auto done = updater.download(**release, archive, progress, Updater::kInstallTimeout); !done)
    return done.error();
  struct RemoveArchive {
    fs::path file;
    ~RemoveArchive() { ::unlink(file.c_str()); }
  } remove_archive{archive};

  if (hooks.prepare_quit) hooks.prepare_quit();
  progress(UpdateProgress{last.downloaded_bytes, last.total_bytes, UpdatePhase::Installing});
  auto installed = install_release(archive, program);
  if (!installed) return installed.error();
  ::unlink(archive.c_str());
  kLog.info("update installed: restarting", {{"version", (*release)->version}});
  return restart(program, *installed);
}

}  // namespace quorvel::update
