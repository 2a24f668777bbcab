#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <future>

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
  auto listener =
      InstanceListener::start(socket, [&](std::vector<std::string> args) { got.set_value(args); });
  ASSERT_TRUE(listener) << listener.error();
  const std::vector<std::string> args = {"/usr/bin/quorvel", "--open", "a b", "\u00e9", ""};
  ASSERT_TRUE(forward_to_running(socket, args));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), args);
}

TEST(SingleInstance, NoRunningCopyAndOtherDataFoldersAreNotReached) {
  testing::TempDir dir;
  EXPECT_NE(instance_socket_path(dir.path(), "/data/one"),
            instance_socket_path(dir.path(), "/data/two"));
  EXPECT_EQ(instance_socket_path(dir.path(), "/data/one"),
            instance_socket_path(dir.path(), "/data/./one"));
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

TEST(RuntimeDir, CreatedPrivateAndRefusedWhenNotADirectory) {
  testing::TempDir dir;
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
  std::ofstream(*made) << "not a directory";
  EXPECT_FALSE(runtime_dir(env));
}

}  // namespace
}  // namespace quorvel::shell
