// A child process inserting captures is killed with SIGKILL at random moments, again and
// again on the same queue. After reopening, every row has its three complete files, no
// directory is left without a row, and every capture the child saw succeed is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "queue/store.hpp"
#include "queue/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel::queue {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOriginal = 90'000, kThumb = 20'000, kTooltip = 4'000;

// The child: opens the queue and inserts until it is killed, reporting each success.
[[noreturn]] void insert_until_killed(const fs::path& dir, int round, int report_fd) {
  auto store = QueueStore::open(dir, std::make_shared<SystemClock>());
  if (!store) ::_exit(2);
  for (int n = 0;; ++n) {
    const std::string id = "r" + std::to_string(round) + "-" + std::to_string(n);
    if (!(*store)->insert(test::make_capture(id, kOriginal, kThumb, kTooltip))) ::_exit(3);
    const std::string line = id + "\n";
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      ::_exit(4);
  }
}

// Reads reported ids until `want` more have arrived (or the pipe ends).
void read_reports(int fd, std::string& pending, std::set<std::string>& seen, std::size_t want) {
  const std::size_t target = seen.size() + want;
  char buf[512];
  while (seen.size() < target) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      seen.insert(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

TEST(QueueCrashTest, KilledInsertsLeaveNoHalfCapturesAndLoseNoConfirmedOne) {
  quorvel::testing::TempDir tmp;
  const fs::path dir = tmp / "queue";
  std::mt19937 random(std::random_device{}());
  std::set<std::string> confirmed;

  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      insert_until_killed(dir, round, fds[1]);
    }
    ::close(fds[1]);
    std::string pending;
    // Some rounds are killed while the child is still opening (recovery, purge, sweep).
    read_reports(fds[0], pending, confirmed,
                 std::uniform_int_distribution<std::size_t>(0, 3)(random));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    read_reports(fds[0], pending, confirmed, SIZE_MAX);  // what was written before the kill
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the child ended on its own with status " << WEXITSTATUS(status);
  }
  ASSERT_FALSE(confirmed.empty());

  auto store = QueueStore::open(dir, std::make_shared<SystemClock>());
  ASSERT_TRUE(store) << store.error().display();
  for (const auto& id : confirmed) {
    auto record = (*store)->get(id);
    ASSERT_TRUE(record && *record) << "confirmed capture missing: " << id;
  }

  std::set<std::string> rows;
  auto db = sql::Database::open(dir / "queue.sqlite3");
  ASSERT_TRUE(db);
  auto s = db->prepare("SELECT id FROM captures");
  ASSERT_TRUE(s);
  while (*s->step() == sql::Step::Row) rows.insert(s->text(0));
  EXPECT_EQ(test::entries(dir / "images"), rows) << "image directories and rows differ";

  for (const auto& id : rows) {
    auto expected = test::make_capture(id, kOriginal, kThumb, kTooltip);
    EXPECT_EQ(test::entries(dir / "images" / id),
              (std::set<std::string>{"original.webp", "thumb.webp", "tooltip.webp"}))
        << id;
    EXPECT_EQ(test::read_bytes((*store)->image_path(id, ImageVariant::Original, "image/webp")),
              expected.original)
        << id;
    EXPECT_EQ(test::read_bytes((*store)->image_path(id, ImageVariant::Thumb, "image/webp")),
              expected.thumb)
        << id;
    EXPECT_EQ(test::read_bytes((*store)->image_path(id, ImageVariant::Tooltip, "image/webp")),
              expected.tooltip)
        << id;
  }
}

}  // namespace
}  // namespace quorvel::queue
