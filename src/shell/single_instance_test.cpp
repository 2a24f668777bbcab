/*
 * Exercises the single-instance pair and the runtime directory on real sockets and folders under a
 * temporary directory. It covers forwarding odd arguments, socket names per data folder, removal
 * on drop, a slow client and a copy that never answers. It also checks that the runtime directory
 * is created, tightened again, and never taken over when a planted name is in the way.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "shell/runtime_dir.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel::shell {
namespace {

TEST(SingleInstance, ForwardedArgumentsReachTheRunningCopyInOrder) {
  testing::TempDir dir;
  const auto socket = instance_socket_path(dir.path(), "/data/one");
  // a socket file left by a copy that died is replaced
  std::ofstream(socket) << "stale";
  std::promise<std::vector<std::string>> got;
  // The handler runs on the listener thread; the promise carries the arguments back to the test.
  auto listener =
      InstanceListener::start(socket, [&](std::vector<std::string> args) { got.set_value(args); });
  ASSERT_TRUE(listener) << listener.error();
  // A space, a non-ASCII character and an empty string check that each argument survives the JSON
  // line unchanged and in its place.
  const std::vector<std::string> args = {"/usr/bin/quorvel", "--open", "a b", "\u00e9", ""};
  ASSERT_TRUE(forward_to_running(socket, args));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), args);
}

TEST(SingleInstance, NoRunningCopyAndOtherDataFoldersAreNotReached) {
  testing::TempDir dir;
  // Different folders hash to different socket names, while a "." in the path is normalized away
  // first.
  EXPECT_NE(instance_socket_path(dir.path(), "/data/one"),
            instance_socket_path(dir.path(), "/data/two"));
  EXPECT_EQ(instance_socket_path(dir.path(), "/data/one"),
            instance_socket_path(dir.path(), "/data/./one"));
  // Nothing listens at that path, so connect fails at once and nothing waits for the timeout.
  EXPECT_FALSE(forward_to_running(instance_socket_path(dir.path(), "/data/one"), {"quorvel"}));
}

TEST(SingleInstance, DroppingTheListenerRemovesItsSocket) {
  testing::TempDir dir;
  const auto socket = instance_socket_path(dir.path(), "/data/one");
  {
    auto listener = InstanceListener::start(socket, [](std::vector<std::string>) {});
    ASSERT_TRUE(listener);
    EXPECT_TRUE(std::filesystem::exists(socket));
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Another process of the same user that connects and sends a byte now and then holds the
// listener for a moment only: a real second start is heard meanwhile.
TEST(SingleInstance, ASlowClientDoesNotHoldTheListener) {
  testing::TempDir dir;
  const auto socket = instance_socket_path(dir.path(), "/data/one");
  std::promise<std::vector<std::string>> got;
  auto listener =
      InstanceListener::start(socket, [&](std::vector<std::string> args) { got.set_value(args); });
  ASSERT_TRUE(listener) << listener.error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child connects, reports through the pipe, then writes one byte every 1.5 s and never ends
  // its message.
  const pid_t slow = fork();
  if (slow == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    (void)!write(ready[1], "c", 1);
    const timespec pause{1, 500'000'000};
    while (write(fd, "[", 1) == 1) nanosleep(&pause, nullptr);
    _exit(0);
  }
  close(ready[1]);
  char c;
  // Waiting for the child's byte ensures the slow client is connected, and so queued or being
  // answered, before the real forward starts.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // The listener drops the slow client after its 2 s deadline and then answers this forward, which
  // has 8 s to connect, send and get its reply.
  auto forwarded = forward_to_running(socket, {"quorvel", "--second"}, std::chrono::seconds(8));
  // The child loops until a write fails, so it is killed and reaped before any assertion can
  // return early.
  kill(slow, SIGKILL);
  waitpid(slow, nullptr, 0);
  ASSERT_TRUE(forwarded) << forwarded.error();
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"quorvel", "--second"}));
}

// A copy that holds its socket but never answers (stopped, hung) is given up on in time.
TEST(SingleInstance, ACopyThatNeverAnswersIsGivenUpOn) {
  testing::TempDir dir;
  const auto socket = instance_socket_path(dir.path(), "/data/one");
  // A socket that listens but never accepts behaves like a hung copy: connections queue and no
  // reply ever comes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // more clients than its queue holds: the later ones cannot even connect
  for (int i = 0; i < 3; ++i) {
    auto forwarded = forward_to_running(socket, {"quorvel"}, std::chrono::milliseconds(500));
    ASSERT_FALSE(forwarded);
    // Whether a client is queued and waits for a reply or cannot connect at all, it ends with the
    // same timeout message.
    EXPECT_EQ(forwarded.error(), "the running copy did not answer in time");
  }
  close(fd);
}

TEST(RuntimeDir, CreatedPrivateAndRefusedWhenNotADirectory) {
  testing::TempDir dir;
  // Static, so the lambda can use it without capturing anything.
  static std::string base;
  base = dir.path().string();
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return base;
    return std::nullopt;
  };
  auto made = runtime_dir(env);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // loosened permissions are tightened again
  chmod(made->c_str(), 0755);
  ASSERT_TRUE(runtime_dir(env));
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove(*made);
  // A regular file at the same path is refused rather than replaced.
  std::ofstream(*made) << "not a directory";
  EXPECT_FALSE(runtime_dir(env));
}

// Without a runtime directory the name in the shared temporary folder may have been taken
// first by someone else: the program then keeps its socket in a private folder of its own.
TEST(RuntimeDir, ANameTakenInTheSharedFolderIsNeverUsed) {
  testing::TempDir dir;
  static std::map<std::string, std::string> env;
  // Only HOME and XDG_STATE_HOME are set. With no XDG_RUNTIME_DIR, runtime_dir uses the shared
  // folder.
  env = {{"HOME", (dir / "home").string()}, {"XDG_STATE_HOME", (dir / "state").string()}};
  auto lookup = [](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  const auto shared = dir / "tmp";
  const auto own = shared / ("quorvel-" + std::to_string(getuid()));
  // The fallback the test expects: a runtime folder under the program's folder in XDG_STATE_HOME.
  const auto fallback = dir / "state" / "com.quorvel.desktop" / "runtime";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool falls_back;
  };
  const Case cases[] = {
      {"nothing there", [] {}, false},
      {"a folder of another user",
       [&] {
         std::filesystem::create_directory(own);
         ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
       },
       true},
      {"a file", [&] { std::ofstream(own) << "planted"; }, true},
      {"a link to a folder", [&] { std::filesystem::create_directory_symlink(dir.path(), own); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so that case runs only as root.
    if (std::string_view(c.name) == "a folder of another user" && geteuid() != 0) continue;
    std::filesystem::remove_all(shared);
    std::filesystem::create_directory(shared);
    // Rebuilt for each case, world-writable with the sticky bit, like a shared temporary folder.
    std::filesystem::permissions(shared,
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    // lstat does not follow a link, so a link is refused; a file fails the type check and a
    // foreign folder fails the owner check, and each case falls back.
    c.plant();
    auto made = runtime_dir(lookup, shared);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, c.falls_back ? fallback : own);
    struct stat st {};
    ASSERT_EQ(lstat(made->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace quorvel::shell
