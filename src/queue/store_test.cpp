#include "queue/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <future>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "diag/logger.hpp"
#include "queue/open.hpp"
#include "queue/test_support.hpp"
#include "queue/unavailable.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"
#include "util/base64.hpp"

namespace quorvel::queue {
namespace {

namespace fs = std::filesystem;
using test::entries;
using test::make_capture;
using test::read_bytes;

constexpr std::int64_t kHour = 3'600'000;

// Log lines seen while a test runs.
class LogCapture {
 public:
  LogCapture() {
    diag::init(std::nullopt, "test");
    diag::set_collector([this](const diag::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(diag::level_name(r.level)) + " " + std::string(r.target) + ": " +
                       diag::format_line(r));
    });
  }
  ~LogCapture() { diag::set_collector(nullptr); }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Version 2's indexes as SQLite keeps their statements: the purge's and the day's sum's.
constexpr const char* kPurgeIndexSql =
    "CREATE INDEX captures_done_at ON captures (state, COALESCE(done_at, updated_at))";
constexpr const char* kDaysIndexSql =
    "CREATE INDEX captures_user_org_time ON captures "
    "(user_id, organisation_id, captured_at, state, interval_minutes)";

// A queue folder as the program of schema version 1 left it (testdata/make_queue_v1.sh): six
// captures of two users waiting, retrying, failed and uploaded, and their images.
fs::path queue_v1() {
  const char* root = std::getenv("QUORVEL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src/queue/testdata/queue-v1";
}

// Every row of the captures table, each column as SQLite's own literal, in id order.
std::vector<std::string> rows(sql::Database db) {
  // SELECT quote(id) || '|' || quote(user_id) || ... over the table's own columns
  std::string select;
  auto names = db.prepare("SELECT name FROM pragma_table_info('captures') ORDER BY cid");
  EXPECT_TRUE(names);
  while (names && *names->step() == sql::Step::Row)
    select += (select.empty() ? "SELECT quote(" : " || '|' || quote(") + names->text(0) + ")";
  auto s = db.prepare(select + " FROM captures ORDER BY id");
  EXPECT_TRUE(s) << select;
  std::vector<std::string> out;
  while (s && *s->step() == sql::Step::Row) out.push_back(s->text(0));
  return out;
}

// The schema's statements as stored, in the order they were made.
std::vector<std::string> schema_text(sql::Database db) {
  auto s = db.prepare(
      "SELECT sql FROM sqlite_master WHERE tbl_name = 'captures' AND sql IS NOT NULL ORDER BY "
      "rowid");
  EXPECT_TRUE(s);
  std::vector<std::string> out;
  while (*s->step() == sql::Step::Row) out.push_back(s->text(0));
  return out;
}

// Every file under `dir` by its path below it, with its bytes.
std::map<std::string, std::string> files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string bytes;
    EXPECT_FALSE(util::read_file(e.path(), bytes));
    out[fs::relative(e.path(), dir).string()] = bytes;
  }
  return out;
}

class QueueStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<QueueStore> open() {
    auto s = QueueStore::open(dir_, clock_);
    if (!s) ADD_FAILURE() << s.error().display();
    return s ? *s : nullptr;
  }
  // A second connection on the same database, to look at or change rows directly.
  sql::Database raw() {
    auto db = sql::Database::open(dir_ / "queue.sqlite3");
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  std::int64_t query(const std::string& sql) { return *raw().query_int(sql); }
  fs::path capture_dir(const std::string& id) const { return dir_ / "images" / id; }

  quorvel::testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "queue";
  std::shared_ptr<quorvel::testing::FakeClock> clock_ =
      std::make_shared<quorvel::testing::FakeClock>();
};

TEST_F(QueueStoreTest, OpenCreatesPrivateDirectoriesAndTheSchema) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const auto& d : {dir_, dir_ / "images"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(query("PRAGMA user_version"), 2);
  auto db = raw();
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step());
  EXPECT_EQ(mode->text(0), "wal");

  // Each statement is kept exactly as it was executed: the first schema's table and two of its
  // indexes, then version 2's: the purge's index in place of the first schema's, and the index
  // the day's sum reads.
  std::string batch = kSchemaSql;
  std::vector<std::string> expected;
  for (std::size_t pos = 0; pos < batch.size();) {
    auto end = batch.find(';', pos);
    expected.push_back(batch.substr(pos, end - pos));
    pos = batch.find_first_not_of(" \n", end + 1);
  }
  ASSERT_EQ(expected.size(), 4u);
  expected.back() = kPurgeIndexSql;
  expected.push_back(kDaysIndexSql);
  EXPECT_EQ(schema_text(raw()), expected);
}

TEST_F(QueueStoreTest, NewerDatabaseOpensWithAWarningAndIsUsedAsItIs) {
  LogCapture logs;
  ASSERT_TRUE(open()->insert(make_capture("a1")));
  ASSERT_TRUE(raw().exec("PRAGMA user_version = 3"));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(logs.contains("WARN quorvel_desktop_lib::queue::store"));
  EXPECT_TRUE(logs.contains("the queue database is newer than this app version=3 known=2"));
  EXPECT_EQ(query("PRAGMA user_version"), 3);
  EXPECT_TRUE(*store->get("a1"));
}

TEST_F(QueueStoreTest, ACopyOfAVersion1QueueIsUpgradedWithEveryCaptureAndImage) {
  fs::copy(queue_v1(), dir_, fs::copy_options::recursive);
  ASSERT_EQ(query("PRAGMA user_version"), 1);
  const auto rows_before = rows(raw());
  ASSERT_EQ(rows_before.size(), 6u);
  const auto files_before = files(dir_ / "images");
  ASSERT_EQ(files_before.size(), 18u);

  {
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(
        logs.contains("INFO quorvel_desktop_lib::queue::store: the queue database was "
                      "upgraded from=1 to=2"));
    EXPECT_EQ(query("PRAGMA user_version"), 2);
    EXPECT_EQ(rows(raw()), rows_before);
    EXPECT_EQ(files(dir_ / "images"), files_before);
    const auto schema = schema_text(raw());
    ASSERT_EQ(schema.size(), 5u);
    EXPECT_EQ(schema[3], kPurgeIndexSql);
    EXPECT_EQ(schema[4], kDaysIndexSql);

    // and the upgraded queue serves them: two waiting, one retrying, one failed, one uploaded
    const auto status = store->status("user-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pending, 3u);
    EXPECT_EQ(status->failed, 1u);
    EXPECT_EQ(status->oldest_pending_at, 1'699'990'060'000);
    auto due = store->next_due("user-1", "org-1", clock_->now_ms(), clock_->now_ms());
    ASSERT_TRUE(due && *due);
    EXPECT_EQ((*due)->id, "pending-1");
    auto retry = **store->get("retry-1");
    EXPECT_EQ(retry.state, CaptureState::RetryWaiting);
    EXPECT_EQ(retry.attempts, 3u);
    EXPECT_EQ(retry.last_error, "server said 503");
    EXPECT_EQ(*store->earliest_retry("user-1", "org-1"), 1'700'000'600'000);
    auto recent = store->recent("user-1", "org-1", {"project-1", "task-1", std::nullopt, 0, 10});
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 4u);
    EXPECT_EQ(recent->front().id, "done-1");
    EXPECT_EQ(recent->front().status, "uploaded");
    EXPECT_EQ(*store->image("user-2", "other-user-1"),
              util::data_url("image/webp", "RIFF other-user-1 original image bytes\n"));
    EXPECT_EQ(store->time_today("user-1", "org-1", 0), (TimeToday{40, 4})) << "all but failed";
  }
  LogCapture logs;
  ASSERT_TRUE(open());
  EXPECT_FALSE(logs.contains("upgraded")) << "once only";
  EXPECT_EQ(rows(raw()), rows_before);
}

// Builds before version 2 made the day's index at every open, under version 1.
TEST_F(QueueStoreTest, AVersion1QueueThatHasTheDaysIndexIsUpgradedToo) {
  fs::copy(queue_v1(), dir_, fs::copy_options::recursive);
  ASSERT_TRUE(raw().exec(kDaysIndexSql));
  const auto rows_before = rows(raw());
  ASSERT_TRUE(open());
  EXPECT_EQ(query("PRAGMA user_version"), 2);
  EXPECT_EQ(rows(raw()), rows_before);
  const auto schema = schema_text(raw());
  EXPECT_EQ(std::set<std::string>(schema.begin() + 3, schema.end()),
            (std::set<std::string>{kPurgeIndexSql, kDaysIndexSql}));
}

TEST_F(QueueStoreTest, AFailedUpgradeLeavesTheVersion1DatabaseAsItWas) {
  fs::copy(queue_v1(), dir_, fs::copy_options::recursive);
  // a name the upgrade's new index needs, taken
  ASSERT_TRUE(raw().exec("CREATE INDEX captures_done_at ON captures (id)"));
  const auto schema_before = schema_text(raw());
  const auto rows_before = rows(raw());

  auto failed = QueueStore::open(dir_, clock_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "queue database error: index captures_done_at already exists");
  EXPECT_EQ(query("PRAGMA user_version"), 1);
  EXPECT_EQ(schema_text(raw()), schema_before) << "the dropped index is back";
  EXPECT_EQ(rows(raw()), rows_before);
}

TEST_F(QueueStoreTest, ThePurgeFindsExpiredCapturesThroughItsIndex) {
  ASSERT_TRUE(open());
  auto db = raw();
  auto plan = db.prepare(
      "EXPLAIN QUERY PLAN SELECT id FROM captures WHERE state = 'done' AND "
      "COALESCE(done_at, updated_at) <= ?1");
  ASSERT_TRUE(plan && *plan->step() == sql::Step::Row);
  EXPECT_EQ(plan->text(3), "SEARCH captures USING INDEX captures_done_at (state=? AND <expr><?)");
}

TEST_F(QueueStoreTest, ReopeningPutsInterruptedUploadsBackToPendingKeepingAttemptsAndError) {
  {
    auto store = open();
    for (const char* id : {"up", "retry", "failed"}) ASSERT_TRUE(store->insert(make_capture(id)));
    ASSERT_TRUE(store->mark_retry("up", 3, clock_->now_ms() + kHour, "server said 503"));
    ASSERT_TRUE(store->set_state("up", CaptureState::Uploading));
    ASSERT_TRUE(store->mark_retry("retry", 1, clock_->now_ms() + kHour, "offline"));
    ASSERT_TRUE(store->mark_failed("failed", "refused"));
  }
  clock_->advance(5000);
  auto store = open();
  auto up = **store->get("up");
  EXPECT_EQ(up.state, CaptureState::Pending);
  EXPECT_EQ(up.attempts, 3u);
  EXPECT_EQ(up.last_error, "server said 503");
  EXPECT_EQ(up.retry_at, std::nullopt);
  EXPECT_EQ(up.updated_at, clock_->now_ms());
  EXPECT_EQ((**store->get("retry")).state, CaptureState::RetryWaiting);
  EXPECT_EQ((**store->get("failed")).state, CaptureState::Failed);
}

TEST_F(QueueStoreTest, OpenSweepsOrphanAndBadlyNamedImageDirectories) {
  ASSERT_TRUE(open()->insert(make_capture("kept")));
  for (const char* d : {"orphan", "bad.name", "a b"})
    fs::create_directories(dir_ / "images" / d / "inner");
  std::ofstream(dir_ / "images" / "orphan" / "original.tmp") << "half";
  std::ofstream(dir_ / "images" / "stray.txt") << "x";
  std::ofstream(dir_ / "images" / "\xff\xfe") << "not utf-8";
  ASSERT_TRUE(open());
  EXPECT_EQ(entries(dir_ / "images"), (std::set<std::string>{"kept"}));
  EXPECT_EQ(entries(capture_dir("kept")),
            (std::set<std::string>{"original.webp", "thumb.webp", "tooltip.webp"}));
}

TEST_F(QueueStoreTest, InsertWritesPrivateFilesAndReturnsThePendingSummary) {
  auto store = open();
  auto c = make_capture("0190f0aa-b1c2_d3");
  c.keyboard_count = UINT64_MAX;  // stored clamped to the signed maximum
  const auto thumb = c.thumb;
  const auto original = c.original;
  auto summary = store->insert(c);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->status, "pending");
  EXPECT_EQ(summary->last_error, std::nullopt);
  EXPECT_EQ(
      summary->thumbnail_data_url,
      util::data_url("image/webp",
                     std::string_view(reinterpret_cast<const char*>(thumb.data()), thumb.size())));
  EXPECT_EQ(read_bytes(capture_dir(c.id) / "original.webp"), original);
  for (const char* f : {"original.webp", "thumb.webp", "tooltip.webp"}) {
    struct stat st {};
    ASSERT_EQ(::stat((capture_dir(c.id) / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto record = **store->get(c.id);
  EXPECT_EQ(record.state, CaptureState::Pending);
  EXPECT_EQ(record.keyboard_count, static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_EQ(record.original_size, 3000);
  EXPECT_EQ(record.thumb_size, 500);
  EXPECT_EQ(record.tooltip_size, 200);
  EXPECT_EQ(record.created_at, clock_->now_ms());
  EXPECT_EQ(record.idle_seconds, 12u);
  EXPECT_EQ(record.window_title, "notes.txt — Editor");
}

TEST_F(QueueStoreTest, ContentTypeChoosesTheExtension) {
  auto store = open();
  for (auto [type, ext] : {std::pair{"image/jpeg", ".jpg"}, std::pair{"image/webp", ".webp"}}) {
    auto c = make_capture(std::string("c-") + (ext + 1));
    c.content_type = type;
    ASSERT_TRUE(store->insert(c));
    EXPECT_EQ(entries(capture_dir(c.id)),
              (std::set<std::string>{std::string("original") + ext, std::string("thumb") + ext,
                                     std::string("tooltip") + ext}));
    auto image = store->image("user-1", c.id);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->starts_with(std::string("data:") + type + ";base64,"));
  }
}

TEST_F(QueueStoreTest, ASecondInsertOfTheSameIdFailsAndLeavesTheFirstUntouched) {
  auto store = open();
  auto first = make_capture("same");
  const auto original = first.original;
  ASSERT_TRUE(store->insert(first));
  auto again = make_capture("other-bytes");
  again.id = "same";
  auto r = store->insert(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QueueStoreError::invalid("capture id is already queued"));
  EXPECT_EQ(read_bytes(capture_dir("same") / "original.webp"), original);
  EXPECT_EQ(query("SELECT COUNT(*) FROM captures"), 1);
}

TEST_F(QueueStoreTest, InvalidInputIsRefusedBeforeAnythingIsWritten) {
  auto store = open();
  struct Case {
    std::function<void(NewCapture&)> change;
    const char* message;
  };
  const Case cases[] = {
      {[](NewCapture& c) { c.id = std::string(65, 'a'); },
       "capture id must be [A-Za-z0-9_-]{1,64}"},
      {[](NewCapture& c) { c.id = "with.dot"; }, "capture id must be [A-Za-z0-9_-]{1,64}"},
      {[](NewCapture& c) { c.id = "../escape"; }, "capture id must be [A-Za-z0-9_-]{1,64}"},
      {[](NewCapture& c) { c.id = ""; }, "capture id must be [A-Za-z0-9_-]{1,64}"},
      {[](NewCapture& c) { c.organisation_id = ""; },
       "userId, organisationId and projectId are required"},
      {[](NewCapture& c) { c.custom_task_name = "own"; },
       "taskId and customTaskName are exclusive"},
      {[](NewCapture& c) { c.interval_minutes = 0; }, "intervalMinutes must be at least 1"},
      {[](NewCapture& c) { c.content_type = "image/png"; },
       "images must be image/webp or image/jpeg"},
      {[](NewCapture& c) { c.tooltip.clear(); }, "all three images are required"},
  };
  for (const auto& k : cases) {
    auto c = make_capture("valid-id");
    k.change(c);
    auto r = store->insert(std::move(c));
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().to_bridge(), BridgeError(ErrorCode::InvalidArgument, k.message));
  }
  EXPECT_TRUE(entries(dir_ / "images").empty());
  EXPECT_TRUE(entries(dir_).contains("queue.sqlite3"));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM captures"), 0);
  // 64 characters is still a valid id
  EXPECT_TRUE(store->insert(make_capture(std::string(64, 'Z'))));
}

TEST_F(QueueStoreTest, AFailedSecondRenameLeavesNoDirectoryAndNoRow) {
  auto store = open();
  // thumb.webp is a non-empty directory: the rename of the thumb fails after the original
  // was written and renamed.
  fs::create_directories(capture_dir("broken") / "thumb.webp" / "blocker");
  auto r = store->insert(make_capture("broken"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueueStoreError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("queue file error: "));
  EXPECT_FALSE(fs::exists(capture_dir("broken")));
  EXPECT_FALSE(*store->get("broken"));
}

TEST_F(QueueStoreTest, AFullDiskFailsTheInsertAndKeepsEarlierCaptures) {
  auto store = open();
  auto first = make_capture("before");
  const auto original = first.original;
  ASSERT_TRUE(store->insert(first));

  // A file size limit stands in for a full disk: writes beyond it fail with EFBIG.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store->insert(make_capture("too-big", 180'000));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_bridge().code(), ErrorCode::Internal);
  EXPECT_TRUE(r.error().display().starts_with("queue file error: ")) << r.error().display();
  EXPECT_FALSE(fs::exists(capture_dir("too-big")));
  EXPECT_EQ(read_bytes(capture_dir("before") / "original.webp"), original);
  EXPECT_EQ(store->status("user-1")->pending, 1u);
}

TEST_F(QueueStoreTest, StatusAnswersWhileAnInsertWritesItsImages) {
  auto store = open();
  std::promise<void> writing;
  std::promise<void> answered;
  auto answered_future = answered.get_future();
  store->set_images_written_hook([&] {
    writing.set_value();
    // The insert stays here, its images flushed and its row not written, until status has
    // answered; a lock held across the writes would keep status waiting until this gives up.
    answered_future.wait_for(std::chrono::seconds(10));
  });
  auto inserted =
      std::async(std::launch::async, [&] { return store->insert(make_capture("slow")); });
  writing.get_future().wait();
  auto status = std::async(std::launch::async, [&] { return store->status("user-1"); });
  ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "status waited behind the insert's file writes";
  EXPECT_EQ(status.get()->pending, 0u);
  answered.set_value();
  ASSERT_TRUE(inserted.get());
  EXPECT_EQ(store->status("user-1")->pending, 1u);
}

TEST_F(QueueStoreTest, StatusCountsTheUsersRowsByFoldedState) {
  auto store = open();
  EXPECT_EQ(*store->status("user-1"), QueueStatus{});
  EXPECT_EQ(to_json(*store->status("user-1")).dump(),
            R"({"pending":0,"uploading":0,"failed":0,"oldestPendingAt":null})");

  auto add = [&](const std::string& id, std::int64_t at, const std::string& user = "user-1") {
    auto c = make_capture(id);
    c.captured_at = at;
    c.user_id = user;
    ASSERT_TRUE(store->insert(c));
  };
  add("p", 5000);
  add("r", 3000);
  add("u", 1000);
  add("f", 2000);
  add("d", 500);
  add("other", 100, "user-2");
  ASSERT_TRUE(store->mark_retry("r", 1, 9000, "later"));
  ASSERT_TRUE(store->set_state("u", CaptureState::Confirming));
  ASSERT_TRUE(store->mark_failed("f", "no"));
  ASSERT_TRUE(store->mark_done("d"));
  EXPECT_EQ(*store->status("user-1"), (QueueStatus{2, 1, 1, 3000}));
}

TEST_F(QueueStoreTest, PurgeRemovesCapturesUploadedMoreThanADayAgoWithTheirImages) {
  auto store = open();
  for (const char* id : {"old", "young", "waiting"}) ASSERT_TRUE(store->insert(make_capture(id)));
  const std::int64_t t0 = clock_->now_ms();
  ASSERT_TRUE(store->mark_done("old"));
  clock_->set(t0 + kHour);
  ASSERT_TRUE(store->mark_done("young"));
  clock_->set(t0 + 24 * kHour + 1);  // "old" done 24 h + 1 ms ago, "young" 23 h ago

  EXPECT_EQ(*store->purge(clock_->now_ms()), 1u);
  EXPECT_FALSE(*store->get("old"));
  EXPECT_FALSE(fs::exists(capture_dir("old")));
  EXPECT_TRUE(*store->get("young"));
  EXPECT_TRUE(fs::exists(capture_dir("young")));
  auto listed = store->recent("user-1", "org-1", {"project-1", "task-1", std::nullopt, 0, 10});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "young");  // same moment: id descending
  EXPECT_EQ((*listed)[0].status, "uploaded");
  EXPECT_EQ((*listed)[1].status, "pending");

  // exactly 24 h is purged too
  clock_->set(t0 + 25 * kHour);
  EXPECT_EQ(*store->purge(clock_->now_ms()), 1u);
  EXPECT_EQ(entries(dir_ / "images"), (std::set<std::string>{"waiting"}));
}

TEST_F(QueueStoreTest, RecentSelectsByOrganisationProjectTaskAndTimeNewestFirst) {
  auto store = open();
  auto add = [&](const std::string& id, std::int64_t at,
                 std::function<void(NewCapture&)> change = {}) {
    auto c = make_capture(id);
    c.captured_at = at;
    if (change) change(c);
    ASSERT_TRUE(store->insert(c));
  };
  add("t1", 100);
  add("t2", 300);
  add("t3a", 200);
  add("t3b", 200);
  add("old", 10);
  add("other-task", 150, [](NewCapture& c) { c.task_id = "task-2"; });
  add("other-project", 150, [](NewCapture& c) { c.project_id = "project-2"; });
  add("other-user", 150, [](NewCapture& c) { c.user_id = "user-2"; });
  add("other-org", 150, [](NewCapture& c) { c.organisation_id = "org-2"; });
  add("custom", 150, [](NewCapture& c) {
    c.task_id.reset();
    c.custom_task_name = "Reading";
  });
  add("none", 150, [](NewCapture& c) { c.task_id.reset(); });

  auto ids = [&](RecentCapturesQuery q) {
    std::vector<std::string> out;
    auto r = store->recent("user-1", "org-1", q);
    EXPECT_TRUE(r);
    if (r)
      for (const auto& s : *r) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids({"project-1", "task-1", std::nullopt, 100, 10}),
            (std::vector<std::string>{"t2", "t3b", "t3a", "t1"}));
  EXPECT_EQ(ids({"project-1", "task-1", std::nullopt, 100, 2}),
            (std::vector<std::string>{"t2", "t3b"}));
  EXPECT_EQ(ids({"project-1", std::nullopt, "Reading", 0, 10}),
            (std::vector<std::string>{"custom"}));
  EXPECT_EQ(ids({"project-1", std::nullopt, std::nullopt, 0, 10}),
            (std::vector<std::string>{"none"}));
  EXPECT_TRUE(ids({"project-1", "task-1", std::nullopt, 0, 0}).empty());
  // every task of the user in the organisation ("All of today"); project and task not read
  EXPECT_EQ(ids({"", std::nullopt, std::nullopt, 100, 10, true}),
            (std::vector<std::string>{"t2", "t3b", "t3a", "other-task", "other-project", "none",
                                      "custom", "t1"}));
  EXPECT_EQ(ids({"project-9", "task-9", std::nullopt, 250, 10, true}),
            (std::vector<std::string>{"t2"}));

  // a missing thumbnail still gives the summary, with an empty image
  fs::remove(capture_dir("t2") / "thumb.webp");
  auto r = store->recent("user-1", "org-1", {"project-1", "task-1", std::nullopt, 300, 10});
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ(r->front().thumbnail_data_url, "data:image/webp;base64,");
}

TEST_F(QueueStoreTest, RecentIsCappedAt500Rows) {
  auto store = open();
  {
    auto db = raw();
    ASSERT_TRUE(db.exec("BEGIN"));
    for (int i = 0; i < 510; ++i)
      ASSERT_TRUE(db.exec("INSERT INTO captures VALUES ('r" + std::to_string(i) +
                          "', 'user-1', 'org-1', 'project-1', 'task-1', NULL, " +
                          std::to_string(1000 + i) +
                          ", 10, 1, 1, NULL, NULL, NULL, 1, 'image/webp', 1, 1, 1, 'pending', 0, "
                          "NULL, NULL, 1, 1, NULL)"));
    ASSERT_TRUE(db.exec("COMMIT"));
  }
  auto r = store->recent("user-1", "org-1", {"project-1", "task-1", std::nullopt, 0, 10'000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front().id, "r509");
}

TEST_F(QueueStoreTest, ImageIsOnlyTheOwnersAndOnlyWhatExists) {
  auto store = open();
  auto c = make_capture("mine");
  const auto original = c.original;
  ASSERT_TRUE(store->insert(c));
  auto image = store->image("user-1", "mine");
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, util::data_url("image/webp",
                                   std::string_view(reinterpret_cast<const char*>(original.data()),
                                                    original.size())));
  const BridgeError not_found(ErrorCode::NotFound, "capture not in the queue");
  EXPECT_EQ(store->image("user-2", "mine").error().to_bridge(), not_found);
  EXPECT_EQ(store->image("user-1", "unknown").error().to_bridge(), not_found);
  EXPECT_EQ(store->image("user-1", "../queue").error().to_bridge(), not_found);

  ASSERT_TRUE(store->insert(make_capture("gone")));
  fs::remove(capture_dir("gone") / "original.webp");
  EXPECT_EQ(store->image("user-1", "gone").error().to_bridge(), not_found);
  fs::create_directory(capture_dir("gone") / "original.webp");  // unreadable as a file
  auto io = store->image("user-1", "gone");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().to_bridge().code(), ErrorCode::Internal);
  EXPECT_TRUE(io.error().to_bridge().message().starts_with("queue file error: "));
}

TEST_F(QueueStoreTest, UploaderOperations) {
  auto store = open();
  const std::int64_t now = clock_->now_ms();
  auto add = [&](const std::string& id, std::int64_t at, const std::string& org = "org-1") {
    auto c = make_capture(id);
    c.captured_at = at;
    c.organisation_id = org;
    ASSERT_TRUE(store->insert(c));
  };
  add("a", 100);
  add("b", 200);
  add("c", 50, "org-2");
  auto due = [&](std::int64_t at) {
    auto r = store->next_due("user-1", "org-1", at, at + 90 * 60'000);
    EXPECT_TRUE(r);
    return r && *r ? (*r)->id : std::string("-");
  };
  EXPECT_EQ(due(now), "a");
  ASSERT_TRUE(store->mark_retry("a", 1, now + 60'000, "offline"));
  EXPECT_EQ(due(now), "b");
  EXPECT_EQ(due(now + 60'000), "a");
  EXPECT_EQ(*store->earliest_retry("user-1", "org-1"), now + 60'000);
  EXPECT_EQ(*store->earliest_retry("user-1", "org-2"), std::nullopt);
  // a retry time beyond the horizon (the clock was set back) is due at once
  ASSERT_TRUE(store->mark_retry("a", 2, now + 100 * 60'000, "offline"));
  EXPECT_EQ(due(now), "a");

  ASSERT_TRUE(store->set_state("b", CaptureState::Creating));
  ASSERT_TRUE(store->mark_done("b"));
  auto b = **store->get("b");
  EXPECT_EQ(b.state, CaptureState::Done);
  EXPECT_EQ(b.done_at, now);
  EXPECT_EQ(store->summary_of(b).status, "uploaded");

  const auto missing = QueueStoreError::not_found();
  EXPECT_EQ(store->set_state("zz", CaptureState::Creating).error(), missing);
  EXPECT_EQ(store->mark_retry("zz", 1, 1, "x").error(), missing);
  EXPECT_EQ(store->mark_done("zz").error(), missing);
  EXPECT_EQ(store->mark_failed("zz", "x").error(), missing);

  ASSERT_TRUE(raw().exec("UPDATE captures SET state = 'lost' WHERE id = 'a'"));
  auto bad = store->get("a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "queue database error: unknown queue state");
  EXPECT_TRUE(store->checkpoint());
}

// Counts the flushes SQLite asks of the files it opens while alive: it stands in as the
// default file system layer, handing every file the default layer's own methods but its flush.
class SqliteFlushes {
 public:
  SqliteFlushes() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "quorvel-count-flushes";
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SqliteFlushes() { sqlite3_vfs_register(base_, 1); }
  SqliteFlushes(const SqliteFlushes&) = delete;
  SqliteFlushes& operator=(const SqliteFlushes&) = delete;
  int taken() { return std::exchange(count_, 0); }

 private:
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    const int rc = base_->xOpen(base_, name, file, flags, out);
    if (rc == SQLITE_OK && file->pMethods) {
      auto& copy = counted_[file->pMethods];
      if (!copy) {
        copy = std::make_unique<sqlite3_io_methods>(*file->pMethods);
        originals_[copy.get()] = file->pMethods;
        copy->xSync = &sync;
      }
      file->pMethods = copy.get();
    }
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    ++count_;
    return originals_.at(file->pMethods)->xSync(file, flags);
  }
  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline int count_ = 0;
  // the default layer's method tables and their copies; kept for files still open at the end
  static inline std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> counted_;
  static inline std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> originals_;
};

// An upload's steps between the sending states wait for no flush: a restart puts every sending
// state back to pending, so they need not survive a power cut. Entering one and every end are
// flushed, and so is what follows an unflushed step.
TEST_F(QueueStoreTest, OnlyTheStepsBetweenSendingStatesGoUnflushed) {
  SqliteFlushes flushes;
  auto store = open();
  for (const char* id : {"a", "b"}) ASSERT_TRUE(store->insert(make_capture(id)));
  EXPECT_GE(flushes.taken(), 1) << "insert";
  struct Step {
    const char* id;
    CaptureState state;
    bool flushed;
  };
  for (const Step& step :
       {Step{"a", CaptureState::Creating, true}, Step{"a", CaptureState::Uploading, false},
        Step{"a", CaptureState::Confirming, false}, Step{"a", CaptureState::Done, true},
        Step{"b", CaptureState::Creating, true}, Step{"b", CaptureState::Uploading, false},
        Step{"b", CaptureState::Pending, true}, Step{"b", CaptureState::Creating, true},
        Step{"b", CaptureState::Confirming, false}, Step{"b", CaptureState::RetryWaiting, true},
        Step{"b", CaptureState::Uploading, false}, Step{"b", CaptureState::Failed, true}}) {
    SCOPED_TRACE(std::string(step.id) + " " + std::string(state_name(step.state)));
    switch (step.state) {
      case CaptureState::Done:
        ASSERT_TRUE(store->mark_done(step.id));
        break;
      case CaptureState::RetryWaiting:
        ASSERT_TRUE(store->mark_retry(step.id, 1, clock_->now_ms() + kHour, "later"));
        break;
      case CaptureState::Failed:
        ASSERT_TRUE(store->mark_failed(step.id, "refused"));
        break;
      default:
        ASSERT_TRUE(store->set_state(step.id, step.state));
    }
    if (step.flushed) {
      EXPECT_GE(flushes.taken(), 1);
    } else {
      EXPECT_EQ(flushes.taken(), 0);
    }
  }
  EXPECT_EQ((**store->get("a")).state, CaptureState::Done);
  EXPECT_EQ((**store->get("b")).state, CaptureState::Failed);
  ASSERT_TRUE(store->insert(make_capture("c")));
  EXPECT_GE(flushes.taken(), 1) << "a later insert";
}

TEST(QueueStoreErrorTest, KindsHaveCodesDisplayTextsAndBridgeErrors) {
  struct Case {
    QueueStoreError error;
    const char* code;
    const char* display;
    BridgeError bridge;
  };
  const Case cases[] = {
      {QueueStoreError::db("disk I/O error"),
       "db",
       "queue database error: disk I/O error",
       {ErrorCode::Internal, "queue database error: disk I/O error"}},
      {QueueStoreError::corrupt("file is not a database"),
       "corrupt",
       "queue database damaged: file is not a database",
       {ErrorCode::Internal, "queue database damaged: file is not a database"}},
      {QueueStoreError::io("No space left on device"),
       "io",
       "queue file error: No space left on device",
       {ErrorCode::Internal, "queue file error: No space left on device"}},
      {QueueStoreError::invalid("capture id is already queued"),
       "invalid",
       "capture id is already queued",
       {ErrorCode::InvalidArgument, "capture id is already queued"}},
      {QueueStoreError::not_found(),
       "not_found",
       "capture not in the queue",
       {ErrorCode::NotFound, "capture not in the queue"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_bridge(), c.bridge);
  }
}

// --- opening at start-up -------------------------------------------------------------------

TEST_F(QueueStoreTest, AGarbageDatabaseIsDamagedAndMovedAsideForAFreshQueue) {
  LogCapture logs;
  ASSERT_TRUE(open()->insert(make_capture("lost")));
  fs::remove(dir_ / "queue.sqlite3-wal");
  fs::remove(dir_ / "queue.sqlite3-shm");
  std::ofstream(dir_ / "queue.sqlite3", std::ios::trunc) << std::string(8192, '\x5a');

  auto direct = QueueStore::open(dir_, clock_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), QueueStoreError::Kind::Corrupt);
  EXPECT_EQ(direct.error().display(), "queue database damaged: file is not a database");

  auto opened = open_capture_queue(dir_, clock_);
  ASSERT_TRUE(opened.store);
  EXPECT_TRUE(opened.queue->available());
  const fs::path broken = tmp_ / ("queue.broken-" + std::to_string(clock_->now_ms()));
  EXPECT_TRUE(fs::exists(broken / "queue.sqlite3"));
  EXPECT_TRUE(fs::exists(broken / "images" / "lost" / "original.webp"));
  EXPECT_EQ(*opened.queue->status("user-1"), QueueStatus{});
  EXPECT_TRUE(logs.contains("WARN quorvel_desktop_lib::queue::store"));
  EXPECT_TRUE(logs.contains("the queue database was damaged: moved aside, starting a new queue"));
}

TEST_F(QueueStoreTest, AQueueThatCannotBeCreatedBecomesUnavailable) {
  LogCapture logs;
  std::ofstream(tmp_ / "data") << "a file where the data directory should be";
  auto opened = open_capture_queue(tmp_ / "data" / "queue", clock_);
  EXPECT_FALSE(opened.store);
  ASSERT_TRUE(opened.queue);
  EXPECT_FALSE(opened.queue->available());
  EXPECT_TRUE(logs.contains("ERROR quorvel_desktop_lib::queue"));
  EXPECT_TRUE(
      logs.contains("the capture queue could not be opened; tracking is unavailable kind=\"io\""));

  const BridgeError unavailable(ErrorCode::Internal,
                                "the capture queue could not be opened; restart the app");
  EXPECT_EQ(opened.queue->status("user-1").error().to_bridge(), unavailable);
  EXPECT_EQ(opened.queue->insert(make_capture("x")).error().to_bridge(), unavailable);
  EXPECT_EQ(opened.queue->recent("user-1", "org-1", {}).error().to_bridge(), unavailable);
  EXPECT_EQ(opened.queue->image("user-1", "x").error().to_bridge(), unavailable);
  EXPECT_TRUE(opened.queue->checkpoint());
}

TEST(RecentCapturesQueryTest, DecodesFromObjectOrArrayWithClearMessages) {
  using json::Json;
  auto q = json::decode<RecentCapturesQuery>(
      Json::parse(R"({"projectId":"p","since":5,"limit":10,"x":1})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (RecentCapturesQuery{"p", std::nullopt, std::nullopt, 5, 10}));
  q = json::decode<RecentCapturesQuery>(Json::parse(R"(["p", "t", null, 7, 3])"));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (RecentCapturesQuery{"p", "t", std::nullopt, 7, 3}));

  for (auto [text, message] : {
           std::pair{R"({"since":1,"limit":1})", "missing field `projectId`"},
           std::pair{R"({"projectId":"p","limit":1})", "missing field `since`"},
           std::pair{R"({"projectId":"p","since":1})", "missing field `limit`"},
       }) {
    auto r = json::decode<RecentCapturesQuery>(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
  auto bad =
      json::decode<RecentCapturesQuery>(Json::parse(R"({"projectId":"p","since":1,"limit":-1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(json::clean_decode_message(bad.error().message), "invalid value, expected u32");
}

}  // namespace
}  // namespace quorvel::queue
