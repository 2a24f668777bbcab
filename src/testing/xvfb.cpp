/*
 * Starts an Xvfb server for tests and learns its display number through a pipe that the child sees
 * as fd 3 because of `-displayfd`. Small RAII holders close the pipe ends and free the posix_spawn
 * file actions on every path, including the throws in the constructor. The constructor waits up to
 * 10 s for a line ending in a line feed and kills the child if none comes. The destructor sends
 * SIGTERM and escalates to SIGKILL. `run` spawns helper programs against the display and waits for
 * them to finish.
 */
#include "testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

// Passed to posix_spawnp as the child's environment, and copied by `run`.
extern char** environ;

namespace quorvel::testing {
namespace {

// The fd number the child sees the ready pipe on.
constexpr int kDisplayFd = 3;

// Frees the file actions on every return and throw once they have been initialised.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Both ends are close-on-exec, so only the descriptor duplicated to fd 3 reaches the child.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Sets the end to -1 so the destructor does not close it a second time.
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// The pointers point into `args`, so `args` must outlive the result and must not be resized. The
// array ends with the nullptr that exec needs.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Waits up to `limit` for the child to end; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // Any error other than EINTR, such as a child already reaped, also counts as reaped, so
    // callers stop waiting.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Checks again every 5 ms until the deadline.
    timespec ts{0, 5'000'000};
    ::nanosleep(&ts, nullptr);
  }
}

}  // namespace

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra_args) {
  Pipe ready;
  SpawnActions fa;
  // The duplicated descriptor does not keep the close-on-exec flag, so Xvfb can write to fd 3.
  posix_spawn_file_actions_adddup2(&fa.actions, ready.fds[1], kDisplayFd);
  posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(kDisplayFd),
                                "-screen",   "0",          screen,
                                "-nolisten", "tcp",        "-noreset"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto argv = argv_of(args);
  if (int rc = ::posix_spawnp(&pid_, "Xvfb", &fa.actions, nullptr, argv.data(), environ); rc != 0)
    throw std::runtime_error("Xvfb could not be started");
  // With the parent's copy of the write end closed, the read below gets end-of-file if Xvfb exits
  // without writing.
  ready.close_write();

  // Xvfb writes the display number and a line feed once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The number may arrive in pieces. Each poll waits only for the time left, so the whole wait
  // stays within 10 s.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{ready.fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = ::read(ready.fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  // A timeout, end-of-file or read error without a full line leaves no server to use, so the child
  // is killed and reaped before the throw.
  if (number.empty() || number.back() != '\n') {
    ::kill(pid_, SIGKILL);
    int status = 0;
    reap(pid_, std::chrono::seconds(5), &status);
    throw std::runtime_error("Xvfb did not report a display number");
  }
  // For example, "1\n" becomes ":1".
  number.pop_back();
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // A pid of -1 or 0 would make kill signal a process group, so no signal is sent without a real
  // child.
  if (pid_ <= 0) return;
  int status = 0;
  ::kill(pid_, SIGTERM);
  // Waits up to 5 s after SIGTERM, then falls back to SIGKILL with another 5 s wait.
  if (!reap(pid_, std::chrono::seconds(5), &status)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5), &status);
  }
}

int Xvfb::run(const std::vector<std::string>& argv_in) const {
  // A mutable copy is needed because `argv_of` hands out non-const pointers.
  std::vector<std::string> args = argv_in;
  auto argv = argv_of(args);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    // Every inherited DISPLAY entry is dropped, so the child sees only this server's value.
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back("DISPLAY=" + display_);
  auto envp = argv_of(env_store);
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Only stdout and stderr are redirected, so the child keeps this process's stdin.
  if (::posix_spawnp(&pid, argv[0], &fa.actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // Waits without a time limit, and retries only when the wait was interrupted.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Exiting by a signal gives -1, the same as a failure to start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::testing
