/*
 * Starts test programs through posix_spawnp with standard input on /dev/null and a merged
 * environment, and holds the pid in a move-only ChildProcess. Both wait and stop leave pid_ at -1,
 * so a child is reaped once and the destructor does nothing after either. run_program is spawn
 * followed by wait.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace quorvel::testing {
namespace {

// argv must not be empty, because args[0] is the program looked up in PATH. The pointers point
// into the caller's strings, which outlive the spawn.
std::optional<pid_t> spawn_with(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env,
                                posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> merged;
  // An inherited entry is dropped when it starts with an extra entry's name plus "=". For example,
  // "PATH=/x" drops "PATH=/usr/bin" but keeps "PATHEXT=y"; the extras are appended afterwards.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : env) {
      // For an extra without '=', npos + 1 wraps to 0, so the name is empty and every inherited
      // entry starts with it.
      auto name = extra.substr(0, extra.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) merged.emplace_back(entry);
  }
  merged.insert(merged.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0)
    return std::nullopt;
  return pid;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto pid = spawn_with(argv, env, &actions);
  // The actions are destroyed whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) return std::nullopt;
  ChildProcess p;
  p.pid_ = *pid;
  return p;
}

// The moved-from object holds -1, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The current child is stopped and reaped before the other's pid is taken.
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

int ChildProcess::wait() {
  if (pid_ < 0) return -1;
  int status = 0;
  pid_t r;
  // Retries only on EINTR; any other failure falls through with r negative.
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Cleared even when waitpid failed, so a second wait returns -1 at once.
  pid_ = -1;
  // A wait that failed or a child ended by a signal both give -1.
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void ChildProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // After SIGTERM, polls every 10 ms, 200 times in all. If the child is still alive it gets
  // SIGKILL and a blocking wait.
  for (int i = 0; i < 200; ++i) {  // up to 2 s for a clean exit
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto p = ChildProcess::spawn(argv, env);
  // A failed spawn also gives -1, the same value as a killed child.
  return p ? p->wait() : -1;
}

}  // namespace quorvel::testing
