/*
 * Starts the dev server as a child process and keeps it alive for as long as the returned object
 * exists. start() picks the executable, creates a fresh root folder with mkdtemp and spawns the
 * child with its standard output on a pipe and its standard error in a log file under that root.
 * It then parses the output into base_url_ and values_. The object owns both the child's pid and
 * the root folder, so destroying it, including on any failed start() once the folder exists, stops
 * the child and deletes the folder.
 */
#pragma once
// Test harness: starts quorvel-devserver as a child process on a free loopback port with its
// own temporary data folder, reads its start-up lines, and stops it (and removes the folder)
// when destroyed. Header-only; link the CMake target quorvel_devserver_testing, which also
// defines QUORVEL_DEVSERVER_EXE. The environment variable QUORVEL_DEVSERVER overrides the path.
//
//   auto server = quorvel::testing::DevServerProcess::start();
//   ASSERT_TRUE(server) << server.error();
//   (*server)->api_base();              // http://127.0.0.1:PORT/api/v1
//   (*server)->value("CONTROL_TOKEN");  // any KEY=VALUE line the server printed
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

struct DevServerOptions {
  std::string executable;  // empty: $QUORVEL_DEVSERVER, else QUORVEL_DEVSERVER_EXE
  bool seed_demo = true;
  std::vector<std::string> extra_args;  // e.g. {"--access-token-ttl", "5"}
  int startup_timeout_ms = 30'000;
};

class DevServerProcess {
 public:
  // The executable is chosen in order: options.executable, then a non-empty QUORVEL_DEVSERVER,
  // then the compile-time QUORVEL_DEVSERVER_EXE.
  static std::expected<std::unique_ptr<DevServerProcess>, std::string> start(
      DevServerOptions options = {}) {
    std::string exe = options.executable;
    if (exe.empty()) {
      if (const char* env = std::getenv("QUORVEL_DEVSERVER"); env && *env) exe = env;
    }
#ifdef QUORVEL_DEVSERVER_EXE
    if (exe.empty()) exe = QUORVEL_DEVSERVER_EXE;
#endif
    if (exe.empty()) return std::unexpected("no quorvel-devserver executable configured");

    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-devserver-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in pattern in place, so pattern becomes the created folder's
    // path. self owns it from the next line, so every later error return removes it.
    if (!mkdtemp(pattern.data())) return std::unexpected("cannot create a temporary folder");
    std::unique_ptr<DevServerProcess> self(new DevServerProcess(pattern));

    // Port 0 lets the system pick a free port; the real address is only known from the server's
    // "listening on" line.
    std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--data",
                                     (self->root_ / "data").string()};
    if (options.seed_demo) {
      args.push_back("--seed");
      args.push_back("demo");
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 file action still gives the child
    // its own inheritable copy as standard output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("cannot create a pipe");
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    const std::string log = self->log_file().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected("cannot start " + exe);
    // pid_ is set only after a successful spawn, so the destructor signals only a child that
    // exists.
    self->pid_ = pid;
    // With the parent's write end closed, the child holds the only writer, so read() returns 0
    // once the child exits instead of the loop waiting out the whole timeout.
    write_end.reset();

    // Read lines until READY, the child's exit, or the start-up time limit.
    std::string buffer;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.startup_timeout_ms);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_end.fd, POLLIN, 0};
      // The 200 ms cap on each wait lets the deadline be checked again even while the child prints
      // nothing.
      if (poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(read_end.fd, chunk, sizeof chunk);
      // 0 means end of file (the child closed its output or exited); a negative value is a read
      // error. Both end the wait without READY.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t newline;
      // A trailing piece without a newline stays in buffer and is completed by the next chunk.
      while ((newline = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (line == "READY") {
          ready = true;
        } else if (line.starts_with("listening on ")) {
          // 13 is the length of "listening on ", so only the URL is kept.
          self->base_url_ = line.substr(13);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
          // If a key is printed twice, the later value replaces the earlier one.
          self->values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
      }
    }
    if (!ready || self->base_url_.empty()) {
      return std::unexpected("quorvel-devserver did not start; see " + log);
    }
    return self;
  }

  // Sends SIGTERM, then checks up to 100 times at 50 ms intervals (about 5 s) for the exit. After
  // that it sends SIGKILL and waits blocking, so the child is always reaped.
  ~DevServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      for (int i = 0; i < 100 && !reaped; ++i) {
        reaped = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(root_, ec);
  }

  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  const std::string& base_url() const {
    return base_url_;
  }  // http://127.0.0.1:PORT
  std::string api_base() const {
    return base_url_ + "/api/v1";
  }
  int port() const {
    return std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
  }
  // A KEY=VALUE line of the start-up output, or "" when it was not printed.
  std::string value(std::string_view key) const {
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }
  std::filesystem::path data_dir() const {
    return root_ / "data";
  }
  std::filesystem::path log_file() const {
    return root_ / "devserver.log";
  }
  pid_t pid() const {
    return pid_;
  }

 private:
  // Closes its descriptor on destruction; reset() closes it early and makes a second close a
  // no-op.
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    int fd;
  };

  // Private, so instances only come from start().
  explicit DevServerProcess(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::string base_url_;
  std::map<std::string, std::string> values_;
};

}  // namespace quorvel::testing
