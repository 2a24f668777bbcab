#include "sensors/netlink_watcher.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sensors/x11_test_util.hpp"

namespace quorvel::sensors {
namespace {

// The watcher runs in a network namespace of its own, made by a thread for the test: the
// veth pair and its addresses exist only there, real interfaces are never touched.
TEST(NetworkWatcher, WakesOnLinkAndAddressChangesInItsNamespace) {
  std::string skip;
  std::atomic<int> changes{0};
  bool stopped_running = false;
  std::vector<std::string> failures;

  std::thread inside([&] {
    // the namespace belongs to this thread only; programs it starts inherit it
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
      return;
    }
    auto watcher = NetworkWatcher::start([&] { ++changes; });
    if (!watcher) {
      failures.push_back("start: " + watcher.error());
      return;
    }
    auto step = [&](const char* what, std::vector<std::string> argv) {
      int before = changes.load();
      if (testing::run_program(argv) != 0) {
        failures.push_back(std::string(what) + ": the ip command failed");
        return;
      }
      if (!test::eventually([&] { return changes.load() > before; }))
        failures.push_back(std::string(what) + ": no change reported");
    };
    step("veth pair", {"ip", "link", "add", "qvtest0", "type", "veth", "peer", "name", "qvtest1"});
    step("link up", {"ip", "link", "set", "qvtest0", "up"});
    step("address", {"ip", "addr", "add", "10.77.0.1/24", "dev", "qvtest0"});
    step("address removed", {"ip", "addr", "del", "10.77.0.1/24", "dev", "qvtest0"});
    step("link removed", {"ip", "link", "del", "qvtest0"});
    EXPECT_TRUE((*watcher)->is_running());
    watcher->reset();  // stops at once: nothing else would end its poll()
    stopped_running = true;
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(stopped_running);
  EXPECT_EQ(test::threads_named("quorvel-netwatch"), 0);
}

}  // namespace
}  // namespace quorvel::sensors
