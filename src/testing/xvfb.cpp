#include "testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

extern char** environ;

namespace quorvel::testing {
namespace {

std::optional<pid_t> spawn_with(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env,
                                posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : env) {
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
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) return std::nullopt;
  ChildProcess p;
  p.pid_ = *pid;
  return p;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

int ChildProcess::wait() {
  if (pid_ < 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void ChildProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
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
  return p ? p->wait() : -1;
}

std::optional<Xvfb> Xvfb::start(const std::string& screen,
                                const std::vector<std::string>& extra_args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // the child's end of the pipe becomes descriptor 5, without close-on-exec
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 5);
  // -noreset: the server keeps its state when the last client leaves (tests connect and go)
  std::vector<std::string> argv{"Xvfb", "-displayfd", "5",   "-screen", "0",
                                screen, "-nolisten",  "tcp", "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto pid = spawn_with(argv, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Xvfb x;
  if (pid) x.process_ = ChildProcess::adopt(*pid);

  // Xvfb writes the display number and a line feed once it accepts connections
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  if (auto nl = number.find('\n'); nl != std::string::npos && nl > 0) {
    x.display_ = ":" + number.substr(0, nl);
    return x;
  }
  return std::nullopt;  // x's destructor stops what was started
}

}  // namespace quorvel::testing
