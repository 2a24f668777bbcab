/*
 * Starts the opener program through posix_spawn, so no shell parses the target. The child gets its
 * standard streams on /dev/null and a reset signal state, and its pid goes to a detached thread
 * that waits for it. SpawnActions and SpawnAttributes own the two posix_spawn objects and destroy
 * them only when their init succeeded.
 */
#include "state/xdg_opener.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "diag/logger.hpp"

extern char** environ;

namespace quorvel::state {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::unix"};

class SpawnActions {
 public:
  // ok_ stays false when init fails, and then the destructor skips the destroy call.
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Names its own thread, then waits. EINTR retries the wait; any other error, such as ECHILD, ends
// the thread without a warning.
void reap(pid_t pid) {
  ::pthread_setname_np(::pthread_self(), "quorvel-opener");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;  // somebody else reaped it: nothing to report
  }
  // Exit code 0 is silent; a nonzero code is logged, and a signal ending is logged without a code.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status))
    kLog.warn("the URL opener exited with an error", {{"code", WEXITSTATUS(status)}});
  else
    kLog.warn("the URL opener exited with an error");  // ended by a signal: no exit code
}

}  // namespace

std::error_code SystemOpener::open(std::string_view target) const {
  SpawnActions actions;
  SpawnAttributes attr;
  // A failed init of either object is reported as ENOMEM.
  if (!actions.ok() || !attr.ok()) return {ENOMEM, std::generic_category()};
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // In the child, standard input is opened read-only on /dev/null, and standard output and error
    // write-only.
    int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0))
      return {rc, std::generic_category()};
  }
  // The child starts with no blocked signals and default handlers, whatever this process did.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copies give argv the non-const char pointers it needs, and they live until posix_spawn
  // returns.
  std::string program = program_;
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // A program containing a slash runs as that path; a bare name such as "xdg-open" is searched in
  // PATH by posix_spawnp.
  const bool has_path = program.find('/') != std::string::npos;
  int rc = has_path
               ? ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv, environ)
               : ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv, environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return {rc, std::generic_category()};

  try {
    // Detached so open returns at once. If the thread cannot be created the child still runs, and
    // the thread's error is returned.
    std::thread(reap, pid).detach();
  } catch (const std::system_error& e) {
    return e.code();  // the opener runs, but nobody will reap it
  }
  return {};
}

}  // namespace quorvel::state
