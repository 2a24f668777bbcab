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
// The installed update waiting for the new program's confirmation, and the note of one that
// was rolled back.
constexpr std::string_view kPendingName = ".quorvel-pending-update";
constexpr std::string_view kRolledBackName = ".quorvel-rolled-back";
constexpr std::string_view kReportedLine = "reported";

// The program folder's lock: flock on the folder itself, so nothing is left behind. Its
// descriptor is closed on exec, so a restart hands nothing on.
class FolderLock {
 public:
  static std::optional<FolderLock> take(const fs::path& folder, bool wait) {
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    return FolderLock(std::move(fd));
  }
  // A few tries over about two seconds: the holder (a start's clean-up) is quick.
  static std::optional<FolderLock> take_soon(const fs::path& folder) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (auto lock = take(folder, false)) return lock;
      ::usleep(100'000);
    }
    return std::nullopt;
  }

 private:
  explicit FolderLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// The pending update, as written by the install and counted by each start.
struct Pending {
  std::string version;
  std::int64_t installed_at = 0;   // wall clock, ms
  int starts = 0;                  // starts of the new program so far
  std::vector<std::string> added;  // files the release added (no old file to put back)

  std::string text() const {
    std::string out = "version=" + version + "\ninstalled_at=" + std::to_string(installed_at) +
                      "\nstarts=" + std::to_string(starts) + "\n";
    for (const auto& name : added) out += "added=" + name + "\n";
    return out;
  }
  static std::optional<Pending> read(const fs::path& file) {
    std::string text;
    if (util::read_file(file, text)) return std::nullopt;
    Pending p;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = std::min(text.find('\n', start), text.size());
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = line.substr(0, eq);
      const std::string value(line.substr(eq + 1));
      if (key == "version") p.version = value;
      if (key == "installed_at") p.installed_at = std::strtoll(value.c_str(), nullptr, 10);
      if (key == "starts") p.starts = std::atoi(value.c_str());
      // a name only, never a path
      if (key == "added" && !value.empty() && value.find('/') == std::string::npos &&
          value != "." && value != "..")
        p.added.push_back(value);
    }
    return p;
  }
};

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The note a roll-back leaves: the version that did not start, and whether that was said.
std::string rolled_back_text(const std::string& version) {
  return "version=" + version + "\n";
}

// The owner of ".quorvel-update-PID..." is gone (or never known: older installs' names).
bool owner_gone(std::string_view name) {
  name.remove_prefix(kWorkPrefix.size());
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 ||
      (digits < name.size() && name[digits] != '.' && name[digits] != '-'))
    return true;
  const pid_t pid = static_cast<pid_t>(std::atoi(std::string(name.substr(0, digits)).c_str()));
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<fs::path> previous_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(kPreviousPrefix)) out.push_back(e.path());
  return out;
}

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

std::optional<SystemPackage> system_package(const ProgramLocation& program) {
  const fs::path file = program.folder() / kSystemPackageFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  SystemPackage package{program.executable};
  std::string text;
  if (util::read_file(file, text)) return package;  // unreadable: still the package's copy
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    constexpr std::string_view kKey = "launcher=";
    if (line.starts_with(kKey)) {
      const fs::path launcher(std::string(line.substr(kKey.size())));
      if (launcher.is_absolute()) package.launcher = launcher;
    }
    start = end + 1;
  }
  return package;
}

UpdateResult<void> check_replaceable(const ProgramLocation& program) {
  if (system_package(program))
    return std::unexpected(
        UpdateError(UpdateError::Kind::ManagedInstall, program.folder().string()));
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
  std::string pattern =
      (folder / (std::string(kWorkPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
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

UpdateResult<void> mark_pending(const ProgramLocation& program, const InstalledRelease& installed,
                                const std::string& version) {
  Pending pending{version, wall_ms(), 0, {}};
  for (const auto& swap : installed.swaps())
    if (swap.previous.empty()) pending.added.push_back(swap.target.filename().string());
  if (auto ec = util::atomic_write(program.folder() / kPendingName, pending.text()))
    return std::unexpected(UpdateError(UpdateError::Kind::Write, ec.message()));
  return {};
}

namespace {

// Everything the watcher needs, made before it is forked: between fork and exec it may only
// make system calls (the process it was forked from has other threads).
struct WatchPlan {
  std::string folder;
  std::string pending;
  std::string note;
  std::string note_text;
  std::vector<std::pair<std::string, std::string>> back;  // old file -> its place
  std::vector<std::string> added;                         // files to remove
  std::string executable;
  std::vector<std::string> args;
  std::vector<char*> argv;
};

std::int64_t monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Whether the process has ended, waiting up to `ms` for it. Without a pidfd (an old kernel)
// its state in /proc tells: gone, or a zombie.
bool ended(int pidfd, pid_t pid, int ms) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  const timespec pause{0, static_cast<long>(ms) * 1'000'000};
  ::nanosleep(&pause, nullptr);
  char path[64] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char* tail = "/stat";
  while (*tail) path[at++] = *tail++;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return true;
  int close_paren = -1;
  for (int i = 0; i < got; ++i)
    if (buffer[i] == ')') close_paren = i;
  const char state = close_paren >= 0 && close_paren + 2 < got ? buffer[close_paren + 2] : 'Z';
  return state == 'Z' || state == 'X';
}

// The watcher: system calls only. It ends as soon as the new program confirms; when that
// program ends first, it puts the old files back, leaves the note and becomes the old program.
[[noreturn]] void watch(const WatchPlan& plan, pid_t program) {
  // nothing of the program stays open here: its data folder's lock above all
  ::close_range(3, ~0U, 0);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  const bool gone_already = pidfd < 0 && errno == ESRCH;
  const std::int64_t deadline = monotonic_ms() + kConfirmWithin.count();
  while (!gone_already) {
    if (::access(plan.pending.c_str(), F_OK) != 0) ::_exit(0);
    if (ended(pidfd, program, 200)) break;
    if (monotonic_ms() > deadline) ::_exit(0);  // still starting: a later start decides
  }
  const int dir = ::open(plan.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) ::flock(dir, LOCK_EX);
  // confirmed just before it ended, or another start decided meanwhile
  if (::access(plan.pending.c_str(), F_OK) != 0) ::_exit(0);
  for (const auto& [previous, target] : plan.back) ::rename(previous.c_str(), target.c_str());
  for (const auto& target : plan.added) ::unlink(target.c_str());
  const int note = ::open(plan.note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (note >= 0) {
    (void)!::write(note, plan.note_text.data(), plan.note_text.size());
    ::fsync(note);
    ::close(note);
  }
  ::unlink(plan.pending.c_str());
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  ::execv(plan.executable.c_str(), plan.argv.data());
  ::_exit(127);
}

// Starts the watcher as a grandchild, so that no process of ours has to reap it.
void start_watcher(const WatchPlan& plan) {
  const pid_t program = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) watch(plan, program);
    ::_exit(0);
  }
  if (child > 0)
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Replaces this process with the program at `executable`, given this process's arguments.
// Returns the reason when that fails.
std::string exec_program(const fs::path& executable) {
  auto args = own_arguments();
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program starts with nothing of this one open but the standard streams: an
  // inherited lock or socket would make it think another instance runs.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace

UpdateError restart(const ProgramLocation& program, InstalledRelease& installed,
                    const std::string& version) {
  WatchPlan plan;
  plan.folder = program.folder().string();
  plan.pending = (program.folder() / kPendingName).string();
  plan.note = (program.folder() / kRolledBackName).string();
  plan.note_text = rolled_back_text(version);
  for (const auto& swap : installed.swaps()) {
    if (swap.previous.empty())
      plan.added.push_back(swap.target.string());
    else
      plan.back.emplace_back(swap.previous.string(), swap.target.string());
  }
  plan.executable = program.executable.string();
  plan.args = own_arguments();
  if (plan.args.empty()) plan.args.push_back(plan.executable);
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  start_watcher(plan);

  const std::string why = exec_program(program.executable);
  // the watcher ends when the pending mark goes
  ::unlink(plan.pending.c_str());
  installed.roll_back();
  return UpdateError(UpdateError::Kind::Failed, "restart: " + why);
}

PreviousUpdate check_previous_update(const ProgramLocation& program) {
  PreviousUpdate found;
  const fs::path folder = program.folder();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return found;
  auto lock = FolderLock::take(folder, false);
  if (!lock) return found;  // an install or another start is at work here

  const fs::path pending_file = folder / kPendingName;
  const fs::path note_file = folder / kRolledBackName;
  if (auto pending = Pending::read(pending_file)) {
    const std::int64_t age = wall_ms() - pending->installed_at;
    if (age > kConfirmWithin.count() || age < -kConfirmWithin.count() ||
        pending->starts >= kMaxUnconfirmedStarts) {
      // The new program does not start well: the old one comes back, in this process's place.
      for (const auto& previous : previous_files(folder))
        ::rename(previous.c_str(),
                 (folder / previous.filename().string().substr(kPreviousPrefix.size())).c_str());
      for (const auto& name : pending->added) ::unlink((folder / name).c_str());
      (void)util::atomic_write(note_file, rolled_back_text(pending->version));
      ::unlink(pending_file.c_str());
      (void)util::flush_directory(folder);
      kLog.warn("an update that did not start is rolled back",
                {{"version", pending->version}, {"starts", pending->starts}});
      lock.reset();
      const std::string why = exec_program(program.executable);
      kLog.error("the previous program could not be started", {{"error", why}});
      found.rolled_back = pending->version;
      return found;
    }
    ++pending->starts;
    (void)util::atomic_write(pending_file, pending->text());
  } else {
    // no update waits for its confirmation: old files are leftovers
    for (const auto& previous : previous_files(folder)) {
      std::error_code gone;
      fs::remove(previous, gone);
    }
  }

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kWorkPrefix) || !owner_gone(name)) continue;
    std::error_code gone;
    fs::remove_all(e.path(), gone);
  }

  std::string note;
  if (!util::read_file(note_file, note)) {
    auto rolled = Pending::read(note_file);
    if (rolled && !rolled->version.empty()) {
      found.rolled_back = rolled->version;
      // said once, by the first start of the program that came back
      if (note.find(kReportedLine) == std::string::npos) {
        kLog.warn("an update did not start: the previous version is back",
                  {{"version", rolled->version}});
        (void)util::atomic_write(note_file, note + std::string(kReportedLine) + "\n");
      }
    }
  }
  return found;
}

void confirm_update(const ProgramLocation& program) {
  const fs::path folder = program.folder();
  const fs::path pending_file = folder / kPendingName;
  if (::access(pending_file.c_str(), F_OK) != 0) return;
  auto lock = FolderLock::take_soon(folder);
  if (!lock) return;  // the next start confirms or decides
  auto pending = Pending::read(pending_file);
  if (!pending) return;
  for (const auto& previous : previous_files(folder)) {
    std::error_code gone;
    fs::remove(previous, gone);
  }
  ::unlink((folder / kRolledBackName).c_str());  // a newer version started well
  ::unlink(pending_file.c_str());
  (void)util::flush_directory(folder);
  kLog.info("the update started well", {{"version", pending->version}});
}

UpdateResult<std::optional<Release>> check_update(Updater& updater,
                                                  const std::optional<FeedAuth>& auth,
                                                  const ProgramLocation& program) {
  if (system_package(program)) return std::optional<Release>();
  return updater.check(auth, Updater::kCheckTimeout);
}

UpdateError install_update(Updater& updater, const std::optional<FeedAuth>& auth,
                           const ProgramLocation& program, const InstallHooks& hooks) {
  // the system's package manager updates its copy: nothing to ask the feed
  if (system_package(program))
    return UpdateError(UpdateError::Kind::ManagedInstall, program.folder().string());
  auto release = updater.check(auth, Updater::kInstallTimeout);
  if (!release) return release.error();
  if (!*release) return UpdateError(UpdateError::Kind::NoUpdate);
  if (auto ok = check_replaceable(program); !ok) return ok.error();
  // One install at a time in a folder, and no start's clean-up under it, until the restart.
  auto lock = FolderLock::take(program.folder(), false);
  if (!lock)
    return UpdateError(UpdateError::Kind::Failed, "another update of this folder is under way");
  // A version that did not start here once is not installed again.
  if (auto note = Pending::read(program.folder() / kRolledBackName);
      note && note->version == (*release)->version)
    return UpdateError(UpdateError::Kind::Failed,
                       "version " + note->version + " did not start here and was rolled back");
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
  if (auto marked = mark_pending(program, *installed, (*release)->version); !marked) {
    installed->roll_back();
    return marked.error();
  }
  kLog.info("update installed: restarting", {{"version", (*release)->version}});
  return restart(program, *installed, (*release)->version);
}

}  // namespace quorvel::update
