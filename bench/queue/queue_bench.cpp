// The capture queue's costs.
//   1. Inserts per second of realistic captures (≈180 KB, 40 KB and 8 KB images) with full
//      durability, next to the floor measured in the same run on the same disk: three new
//      files written and flushed plus one single-row SQLite transaction in WAL/FULL. The
//      ratio is what the queue adds to the durable minimum (aim: at most 1.2x).
//   2. status and recent (limit 10 and 500) latency on a queue of 50 000 rows.
// Usage: bench_queue [directory on the disk to measure]   (default: the temporary directory)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "queue/sqlite.hpp"
#include "queue/store.hpp"
#include "queue/test_support.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::queue;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of this thread: the machine may be shared, wall time then says little.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_queue: %s\n", what.c_str());
  std::exit(1);
}

// The durable minimum of one capture: three new files written and flushed, one row.
class Floor {
 public:
  explicit Floor(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    auto db = sql::Database::open(dir_ / "floor.sqlite3");
    if (!db) die(db.error().message);
    db_.emplace(std::move(*db));
    if (!db_->exec("PRAGMA journal_mode = WAL") || !db_->exec("PRAGMA synchronous = FULL") ||
        !db_->exec("CREATE TABLE t (x INTEGER)"))
      die("floor database");
  }
  void once(const NewCapture& c) {
    const ImageBytes* buffers[] = {&c.original, &c.thumb, &c.tooltip};
    for (int i = 0; i < 3; ++i) {
      const fs::path p = dir_ / (std::to_string(n_) + "-" + std::to_string(i));
      util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd) die("floor file");
      util::write_all(fd.get(),
                      {reinterpret_cast<const char*>(buffers[i]->data()), buffers[i]->size()});
      util::full_flush(fd.get());
    }
    auto s = db_->prepare("INSERT INTO t (x) VALUES (?1)");
    if (!s || !s->bind(1, static_cast<std::int64_t>(n_)).run()) die("floor insert");
    ++n_;
  }

 private:
  fs::path dir_;
  std::optional<sql::Database> db_;
  int n_ = 0;
};

void bench_inserts(const fs::path& root) {
  const fs::path dir = root / "inserts";
  auto store = QueueStore::open(dir / "queue", std::make_shared<SystemClock>());
  if (!store) die(store.error().display());
  Floor floor(dir / "floor");

  constexpr int kRounds = 5, kPerRound = 20;
  std::vector<NewCapture> captures;
  for (int i = 0; i < kRounds * kPerRound; ++i)
    captures.push_back(test::make_capture("b" + std::to_string(i), 180'000, 40'000, 8'000));
  // warm-up
  for (int i = 0; i < 5; ++i) floor.once(captures[0]);
  for (int i = 0; i < 5; ++i)
    if (!(*store)->insert(test::make_capture("warm" + std::to_string(i), 180'000, 40'000, 8'000)))
      die("warm-up");

  std::vector<double> store_ms, floor_ms;
  for (int r = 0; r < kRounds; ++r) {  // interleaved, so a change of load hits both
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i)
      floor.once(captures[static_cast<std::size_t>(r * kPerRound + i)]);
    floor_ms.push_back(ms_since(t0) / kPerRound);
    t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i)
      if (!(*store)->insert(captures[static_cast<std::size_t>(r * kPerRound + i)])) die("insert");
    store_ms.push_back(ms_since(t0) / kPerRound);
  }
  const double s = median(store_ms), f = median(floor_ms);
  std::printf("insert (180 KB + 40 KB + 8 KB, WAL/FULL + file flushes)\n");
  std::printf("  queue insert   %7.3f ms  %7.0f inserts/s\n", s, 1000.0 / s);
  std::printf(
      "  floor          %7.3f ms  %7.0f /s   (3 files written + flushed, 1-row transaction)\n", f,
      1000.0 / f);
  std::printf("  ratio          %7.2fx   (aim <= 1.20x)\n", s / f);
}

void bench_queries(const fs::path& root) {
  const fs::path dir = root / "queries" / "queue";
  constexpr int kRows = 50'000;
  const std::int64_t now = util::now_ms();
  {
    auto store = QueueStore::open(dir, std::make_shared<SystemClock>());
    if (!store) die(store.error().display());
  }
  {
    // Five users; user-0 has most rows, over four projects and two tasks; one in ten not
    // yet uploaded.
    auto db = sql::Database::open(dir / "queue.sqlite3");
    if (!db || !db->exec("BEGIN")) die("fill");
    auto s = db->prepare(
        "INSERT INTO captures VALUES (?1, ?2, 'org-1', ?3, ?4, NULL, ?5, 10, 100, 200, 3, 'title', "
        "'app', 1, "
        "'image/webp', 180000, 8000, 40000, ?6, 0, NULL, NULL, ?5, ?5, ?7)");
    if (!s) die("fill");
    for (int i = 0; i < kRows; ++i) {
      auto* st = &*s;
      st->reset();
      const std::int64_t at = now - static_cast<std::int64_t>(kRows - i) * 3'000;
      const bool done = i % 10 != 0;
      const std::string user = i % 5 == 4 ? "user-" + std::to_string(1 + i % 4) : "user-0";
      st->bind(1, "q" + std::to_string(i))
          .bind(2, user)
          .bind(3, "project-" + std::to_string(i % 4))
          .bind(4, "task-" + std::to_string(i % 2))
          .bind(5, at)
          .bind(6, done ? "done" : (i % 20 == 0 ? "pending" : "failed"))
          .bind(7, done ? std::optional<std::int64_t>(now - 60'000)
                        : std::nullopt);  // not purged at open
      if (!st->run()) die("fill row");
    }
    if (!db->exec("COMMIT")) die("fill commit");
  }
  auto store = QueueStore::open(dir, std::make_shared<SystemClock>());
  if (!store) die(store.error().display());
  // thumbnails for the rows the recent query returns
  const RecentCapturesQuery q500{"project-0", "task-0", std::nullopt, 0, 500};
  auto listed = (*store)->recent("user-0", "org-1", q500);
  if (!listed) die(listed.error().display());
  const auto thumb = test::pattern(8'000, 7);
  for (const auto& c : *listed) {
    fs::create_directories(dir / "images" / c.id);
    const auto path = (*store)->image_path(c.id, ImageVariant::Thumb, "image/webp");
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd ||
        util::write_all(fd.get(), {reinterpret_cast<const char*>(thumb.data()), thumb.size()}))
      die("thumbnail");
  }

  struct Timing {
    double wall, cpu;
  };
  auto time = [](int n, const std::function<void()>& f) {
    for (int i = 0; i < 3; ++i) f();
    std::vector<double> wall, cpu;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      const double c0 = cpu_ms();
      f();
      cpu.push_back(cpu_ms() - c0);
      wall.push_back(ms_since(t0));
    }
    return Timing{median(wall), median(cpu)};
  };
  const Timing status = time(200, [&] {
    if (!(*store)->status("user-0")) die("status");
  });
  const Timing recent10 = time(200, [&] {
    if (!(*store)->recent("user-0", "org-1", {"project-0", "task-0", std::nullopt, 0, 10}))
      die("recent");
  });
  const Timing recent500 = time(30, [&] {
    if (!(*store)->recent("user-0", "org-1", q500)) die("recent");
  });
  // a whole day back: the user's rows of the last 24 hours, the most a "today" can hold
  const std::int64_t day_ago = now - 86'400'000;
  // "All of today": every task's captures of the day, through the same index
  RecentCapturesQuery all_today;
  all_today.since = day_ago;
  all_today.limit = 500;
  all_today.all_tasks = true;
  const Timing recent_all = time(30, [&] {
    if (!(*store)->recent("user-0", "org-1", all_today)) die("recent all tasks");
  });
  std::uint32_t today_rows = 0;
  const Timing today = time(200, [&] {
    auto t = (*store)->time_today("user-0", "org-1", day_ago);
    if (!t) die("time_today");
    today_rows = t->captures;
  });
  std::printf("queries on %d rows (%d of the user)\n", kRows, kRows * 4 / 5);
  std::printf("                 wall ms     CPU ms (medians)\n");
  std::printf("  status         %7.3f    %7.3f\n", status.wall, status.cpu);
  std::printf("  recent 10      %7.3f    %7.3f\n", recent10.wall, recent10.cpu);
  std::printf("  recent 500     %7.3f    %7.3f   (500 thumbnails of 8 KB read and encoded)\n",
              recent500.wall, recent500.cpu);
  std::printf(
      "  recent all 500 %7.3f    %7.3f   (every task's rows of the last day)\n",
      recent_all.wall, recent_all.cpu);
  std::printf("  time_today     %7.3f    %7.3f   (%u captures summed; aim < 10 ms CPU)\n",
              today.wall, today.cpu, today_rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<quorvel::testing::TempDir> tmp;
  fs::path root;
  if (argc > 1) {
    root = fs::path(argv[1]) / ("bench-queue-" + std::to_string(::getpid()));
  } else {
    tmp.emplace();
    root = tmp->path();
  }
  bench_inserts(root);
  bench_queries(root);
  if (argc > 1) fs::remove_all(root);
  return 0;
}
