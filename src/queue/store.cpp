#include "queue/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "diag/logger.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace quorvel::queue {
namespace fs = std::filesystem;

const char* const kSchemaSql = R"(CREATE TABLE captures (
        id               TEXT PRIMARY KEY NOT NULL,
        user_id          TEXT NOT NULL,
        organisation_id  TEXT NOT NULL,
        project_id       TEXT NOT NULL,
        task_id          TEXT,
        custom_task_name TEXT,
        captured_at      INTEGER NOT NULL,
        interval_minutes INTEGER NOT NULL,
        keyboard_count   INTEGER NOT NULL,
        mouse_count      INTEGER NOT NULL,
        idle_seconds     INTEGER,
        window_title     TEXT,
        app_name         TEXT,
        monitor_count    INTEGER NOT NULL,
        content_type     TEXT NOT NULL,
        original_size    INTEGER NOT NULL,
        thumb_size       INTEGER NOT NULL,
        tooltip_size     INTEGER NOT NULL,
        state            TEXT NOT NULL,
        attempts         INTEGER NOT NULL DEFAULT 0,
        retry_at         INTEGER,
        last_error       TEXT,
        created_at       INTEGER NOT NULL,
        updated_at       INTEGER NOT NULL,
        done_at          INTEGER
    );
    CREATE INDEX captures_user_state ON captures (user_id, state, captured_at);
    CREATE INDEX captures_user_project ON captures (user_id, project_id, captured_at);
    CREATE INDEX captures_done ON captures (state, done_at);)";

namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::queue::store"};

#define QUORVEL_CAPTURE_COLUMNS                                                             \
  "id, user_id, organisation_id, project_id, task_id, custom_task_name, captured_at, "      \
  "interval_minutes, keyboard_count, mouse_count, idle_seconds, window_title, app_name, "   \
  "monitor_count, content_type, original_size, thumb_size, tooltip_size, state, attempts, " \
  "retry_at, last_error, created_at, updated_at, done_at"

constexpr std::string_view kExistsSql = "SELECT 1 FROM captures WHERE id = ?1";
constexpr std::string_view kInsertSql =
    "INSERT INTO captures (" QUORVEL_CAPTURE_COLUMNS
    ") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,\n"
    "                 ?13, ?14, ?15, ?16, ?17, ?18, 'pending', 0, NULL, NULL, ?19, ?19, NULL)";
constexpr std::string_view kGetSql =
    "SELECT " QUORVEL_CAPTURE_COLUMNS " FROM captures WHERE id = ?1";
// Per state, straight from the index: uploaded rows count for nothing and are most of the
// queue (a day of them is kept), so naming the other states lets the index skip them, and
// counting index entries per state costs less than weighing every row.
constexpr std::string_view kStatusSql = R"(SELECT state, COUNT(*), MIN(captured_at) FROM captures
             WHERE user_id = ?1 AND state IN ('pending', 'retry_waiting', 'creating',
                   'uploading', 'confirming', 'failed')
             GROUP BY state)";
constexpr std::string_view kRecentSql = "SELECT " QUORVEL_CAPTURE_COLUMNS R"( FROM captures
             WHERE user_id = ?1 AND project_id = ?2 AND task_id IS ?3
               AND (?3 IS NOT NULL OR custom_task_name IS ?4)
               AND captured_at >= ?5
               AND NOT (state = 'done' AND COALESCE(done_at, updated_at) <= ?6)
             ORDER BY captured_at DESC, id DESC LIMIT ?7)";
constexpr std::string_view kImageSql =
    "SELECT content_type FROM captures WHERE id = ?1 AND user_id = ?2";
constexpr std::string_view kNextDueSql = "SELECT " QUORVEL_CAPTURE_COLUMNS R"( FROM captures
             WHERE user_id = ?1 AND organisation_id = ?2
               AND (state = 'pending' OR (state = 'retry_waiting'
                    AND (COALESCE(retry_at, 0) <= ?3 OR retry_at > ?4)))
             ORDER BY captured_at ASC, id ASC LIMIT 1)";
constexpr std::string_view kEarliestRetrySql = R"(SELECT MIN(retry_at) FROM captures
             WHERE user_id = ?1 AND organisation_id = ?2 AND state = 'retry_waiting')";
constexpr std::string_view kSetStateSql =
    "UPDATE captures SET state = ?2, retry_at = NULL, updated_at = ?3 WHERE id = ?1";
constexpr std::string_view kMarkRetrySql =
    R"(UPDATE captures SET state = 'retry_waiting', attempts = ?2, retry_at = ?3, last_error = ?4,
                updated_at = ?5 WHERE id = ?1)";
constexpr std::string_view kMarkDoneSql =
    R"(UPDATE captures SET state = 'done', retry_at = NULL, last_error = NULL, updated_at = ?2,
                done_at = ?2 WHERE id = ?1)";
constexpr std::string_view kMarkFailedSql =
    R"(UPDATE captures SET state = 'failed', retry_at = NULL, last_error = ?2, updated_at = ?3
             WHERE id = ?1)";
constexpr std::string_view kRecoverySql =
    R"(UPDATE captures SET state = 'pending', retry_at = NULL, updated_at = ?1
             WHERE state IN ('creating', 'uploading', 'confirming'))";
constexpr std::string_view kPurgeSelectSql =
    "SELECT id FROM captures WHERE state = 'done' AND COALESCE(done_at, updated_at) <= ?1";
constexpr std::string_view kPurgeDeleteSql =
    "DELETE FROM captures WHERE id = ?1 AND state = 'done'";

QueueStoreError from_sql(const sql::SqlError& e) {
  return e.damaged() ? QueueStoreError::corrupt(e.message) : QueueStoreError::db(e.message);
}

std::uint32_t to_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint64_t to_u64(std::int64_t v) {
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::int64_t clamp_i64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

std::optional<std::int64_t> opt_i64(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::string_view as_text(const ImageBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

StoreResult<CaptureRecord> read_record(const sql::Statement& s) {
  CaptureRecord r;
  r.id = s.text(0);
  r.user_id = s.text(1);
  r.organisation_id = s.text(2);
  r.project_id = s.text(3);
  r.task_id = s.opt_text(4);
  r.custom_task_name = s.opt_text(5);
  r.captured_at = s.int64(6);
  r.interval_minutes = to_u32(s.int64(7));
  r.keyboard_count = to_u64(s.int64(8));
  r.mouse_count = to_u64(s.int64(9));
  if (auto idle = s.opt_int64(10)) r.idle_seconds = to_u32(*idle);
  r.window_title = s.opt_text(11);
  r.app_name = s.opt_text(12);
  r.monitor_count = to_u32(s.int64(13));
  r.content_type = s.text(14);
  r.original_size = s.int64(15);
  r.thumb_size = s.int64(16);
  r.tooltip_size = s.int64(17);
  auto state = parse_state(s.text(18));
  if (!state) return std::unexpected(QueueStoreError::db("unknown queue state"));
  r.state = *state;
  r.attempts = to_u32(s.int64(19));
  r.retry_at = s.opt_int64(20);
  r.last_error = s.opt_text(21);
  r.created_at = s.int64(22);
  r.updated_at = s.int64(23);
  r.done_at = s.opt_int64(24);
  return r;
}

// All rows of a statement whose columns are the capture column list.
StoreResult<std::vector<CaptureRecord>> read_records(sql::Statement& s, std::size_t reserve = 0) {
  std::vector<CaptureRecord> out;
  out.reserve(reserve);
  for (;;) {
    auto step = s.step();
    if (!step) return std::unexpected(from_sql(step.error()));
    if (*step == sql::Step::Done) return out;
    out.push_back(QUORVEL_TRY(read_record(s)));
  }
}

std::error_code last_errno() {
  return {errno, std::generic_category()};
}

// <variant>.tmp written and flushed, then renamed to its final name.
std::error_code write_image(const fs::path& dir, std::string_view variant, std::string_view ext,
                            std::string_view bytes) {
  const fs::path tmp = dir / (std::string(variant) + ".tmp");
  const fs::path target = dir / (std::string(variant) + "." + std::string(ext));
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return last_errno();
  if (auto ec = util::write_all(fd.get(), bytes)) return ec;
  if (auto ec = util::full_flush(fd.get())) return ec;
  if (::close(fd.release()) != 0 && errno != EINTR) return last_errno();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return last_errno();
  return {};
}

CaptureSummary summary_from(const NewCapture& c) {
  CaptureSummary s;
  static_cast<CaptureDetails&>(s) = c;
  s.status = "pending";
  s.thumbnail_data_url = util::data_url(c.content_type, as_text(c.thumb));
  return s;
}

std::optional<QueueStoreError> validate(const NewCapture& c) {
  if (!is_valid_capture_id(c.id))
    return QueueStoreError::invalid("capture id must be [A-Za-z0-9_-]{1,64}");
  if (c.user_id.empty() || c.organisation_id.empty() || c.project_id.empty())
    return QueueStoreError::invalid("userId, organisationId and projectId are required");
  if (c.task_id && c.custom_task_name)
    return QueueStoreError::invalid("taskId and customTaskName are exclusive");
  if (c.interval_minutes < 1) return QueueStoreError::invalid("intervalMinutes must be at least 1");
  if (c.content_type != "image/webp" && c.content_type != "image/jpeg")
    return QueueStoreError::invalid("images must be image/webp or image/jpeg");
  if (c.original.empty() || c.thumb.empty() || c.tooltip.empty())
    return QueueStoreError::invalid("all three images are required");
  return std::nullopt;
}

}  // namespace

StoreResult<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(QueueStoreError::io(ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(QueueStoreError::io(last_errno().message()));
  return {};
}

QueueStore::QueueStore(fs::path images, sql::Database db, std::shared_ptr<const Clock> clock)
    : images_(std::move(images)), db_(std::move(db)), clock_(std::move(clock)) {}

StoreResult<std::shared_ptr<QueueStore>> QueueStore::open(const fs::path& queue_dir,
                                                          std::shared_ptr<const Clock> clock) {
  const fs::path images = queue_dir / "images";
  QUORVEL_TRY(make_private_dir(queue_dir));
  QUORVEL_TRY(make_private_dir(images));

  auto db = sql::Database::open(queue_dir / "queue.sqlite3");
  if (!db) return std::unexpected(from_sql(db.error()));
  auto fail = [](const sql::SqlError& e) { return std::unexpected(from_sql(e)); };
  if (auto r = db->busy_timeout(5000); !r) return fail(r.error());
  if (auto r = db->exec("PRAGMA journal_mode = WAL"); !r) return fail(r.error());
  if (auto r = db->exec("PRAGMA synchronous = FULL"); !r) return fail(r.error());

  auto version = db->query_int("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*version == 0) {
    if (auto r = db->exec("BEGIN DEFERRED"); !r) return fail(r.error());
    auto created = db->exec(kSchemaSql);
    if (created) created = db->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    if (created) created = db->exec("COMMIT");
    if (!created) {
      (void)db->exec("ROLLBACK");
      return fail(created.error());
    }
  } else if (*version > kSchemaVersion) {
    kLog.warn("the queue database is newer than this app",
              {{"version", *version}, {"known", kSchemaVersion}});
  }

  if (auto r = db->exec(kTimeTodayIndexSql); !r) return fail(r.error());

  const std::int64_t now = clock->now_ms();
  {
    auto recover = db->prepare(kRecoverySql);
    if (!recover) return fail(recover.error());
    if (auto r = recover->bind(1, now).run(); !r) return fail(r.error());
  }

  auto store = std::make_shared<QueueStore>(images, std::move(*db), std::move(clock));
  QUORVEL_TRY(store->purge(now));
  store->sweep();
  return store;
}

// --- insert ------------------------------------------------------------------------------------

StoreResult<void> QueueStore::write_images(const fs::path& dir, const NewCapture& c) {
  const std::string_view ext = image_extension(c.content_type);
  const ImageBytes* buffers[] = {&c.original, &c.thumb, &c.tooltip};
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto ec = write_image(dir, variant_name(kVariants[i]), ext, as_text(*buffers[i])))
      return std::unexpected(QueueStoreError::io(ec.message()));
  }
  // The renames themselves must survive a power cut, and so must the new directory's own
  // entry in images/: without the second flush a power cut could keep the row (committed
  // next) while losing the directory that holds its pictures. A failed flush is not fatal.
  (void)util::flush_directory(dir);
  (void)util::flush_directory(dir.parent_path());
  return {};
}

StoreResult<CaptureSummary> QueueStore::insert(NewCapture c) {
  if (auto invalid = validate(c)) return std::unexpected(*invalid);
  const std::int64_t now = clock_->now_ms();
  {
    std::lock_guard lock(mutex_);
    auto exists = db_.prepare(kExistsSql);
    if (!exists) return std::unexpected(from_sql(exists.error()));
    auto row = exists->bind(1, c.id).step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (*row == sql::Step::Row || !writing_.insert(c.id).second)
      return std::unexpected(QueueStoreError::invalid("capture id is already queued"));
  }
  // The id is reserved until the row exists or the insert gave up, so the images can be
  // written and flushed without the lock: status and the uploader go on meanwhile.
  struct Release {
    QueueStore& store;
    const std::string& id;
    ~Release() {
      std::lock_guard lock(store.mutex_);
      store.writing_.erase(id);
    }
  } release{*this, c.id};

  const fs::path dir = capture_dir(c.id);
  auto cleanup = [&dir] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };
  if (auto r = make_private_dir(dir); !r) {
    cleanup();
    return std::unexpected(r.error());
  }
  if (auto r = write_images(dir, c); !r) {
    cleanup();
    return std::unexpected(r.error());
  }
  if (images_written_) images_written_();

  std::lock_guard lock(mutex_);
  auto insert = db_.prepare(kInsertSql);
  if (!insert) {
    cleanup();
    return std::unexpected(from_sql(insert.error()));
  }
  insert->bind(1, c.id)
      .bind(2, c.user_id)
      .bind(3, c.organisation_id)
      .bind(4, c.project_id)
      .bind(5, c.task_id)
      .bind(6, c.custom_task_name)
      .bind(7, c.captured_at)
      .bind(8, static_cast<std::int64_t>(c.interval_minutes))
      .bind(9, clamp_i64(c.keyboard_count))
      .bind(10, clamp_i64(c.mouse_count))
      .bind(11, opt_i64(c.idle_seconds))
      .bind(12, c.window_title)
      .bind(13, c.app_name)
      .bind(14, static_cast<std::int64_t>(c.monitor_count))
      .bind(15, c.content_type)
      .bind(16, static_cast<std::int64_t>(c.original.size()))
      .bind(17, static_cast<std::int64_t>(c.thumb.size()))
      .bind(18, static_cast<std::int64_t>(c.tooltip.size()))
      .bind(19, now);
  if (auto r = insert->run(); !r) {
    cleanup();
    return std::unexpected(from_sql(r.error()));
  }
  return summary_from(c);
}

// --- reads -------------------------------------------------------------------------------------

StoreResult<QueueStatus> QueueStore::status(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(kStatusSql);
  if (!s) return std::unexpected(from_sql(s.error()));
  s->bind(1, user_id);
  std::int64_t pending = 0, uploading = 0, failed = 0;
  std::optional<std::int64_t> oldest_pending;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (*row == sql::Step::Done) break;
    const auto state = parse_state(s->text(0));
    if (!state) continue;  // not selected
    const std::string_view folded = folded_status(*state);
    const std::int64_t count = s->int64(1);
    if (folded == "pending") {
      pending += count;
      const std::int64_t at = s->int64(2);
      oldest_pending = oldest_pending ? std::min(*oldest_pending, at) : at;
    } else if (folded == "uploading") {
      uploading += count;
    } else if (folded == "failed") {
      failed += count;
    }
  }
  return QueueStatus{to_u32(pending), to_u32(uploading), to_u32(failed), oldest_pending};
}

StoreResult<std::vector<CaptureSummary>> QueueStore::recent(const std::string& user_id,
                                                            const RecentCapturesQuery& q) {
  if (q.limit == 0) return std::vector<CaptureSummary>{};
  const std::uint32_t limit = std::min(q.limit, kRecentMax);
  std::vector<CaptureRecord> records;
  {
    const std::int64_t cutoff = clock_->now_ms() - kKeepDoneMs;
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(kRecentSql);
    if (!s) return std::unexpected(from_sql(s.error()));
    s->bind(1, user_id)
        .bind(2, q.project_id)
        .bind(3, q.task_id)
        .bind(4, q.custom_task_name)
        .bind(5, q.since)
        .bind(6, cutoff)
        .bind(7, static_cast<std::int64_t>(limit));
    records = QUORVEL_TRY(read_records(*s, limit));
  }
  std::vector<CaptureSummary> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(summary_of(r));
  return out;
}

StoreResult<std::string> QueueStore::image(const std::string& user_id,
                                           const std::string& capture_id) {
  if (!is_valid_capture_id(capture_id)) return std::unexpected(QueueStoreError::not_found());
  std::string content_type;
  {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(kImageSql);
    if (!s) return std::unexpected(from_sql(s.error()));
    auto row = s->bind(1, capture_id).bind(2, user_id).step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (*row != sql::Step::Row) return std::unexpected(QueueStoreError::not_found());
    content_type = s->text(0);
  }
  std::string bytes;
  if (auto ec =
          util::read_file(image_path(capture_id, ImageVariant::Original, content_type), bytes)) {
    if (ec == std::errc::no_such_file_or_directory)
      return std::unexpected(QueueStoreError::not_found());
    return std::unexpected(QueueStoreError::io(ec.message()));
  }
  return util::data_url(content_type, bytes);
}

StoreResult<void> QueueStore::checkpoint() {
  std::lock_guard lock(mutex_);
  if (auto r = db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r)
    return std::unexpected(from_sql(r.error()));
  return {};
}

StoreResult<std::optional<CaptureRecord>> QueueStore::get(const std::string& capture_id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(kGetSql);
  if (!s) return std::unexpected(from_sql(s.error()));
  s->bind(1, capture_id);
  auto rows = QUORVEL_TRY(read_records(*s, 1));
  if (rows.empty()) return std::optional<CaptureRecord>{};
  return std::optional<CaptureRecord>{std::move(rows.front())};
}

StoreResult<std::optional<CaptureRecord>> QueueStore::next_due(const std::string& user_id,
                                                               const std::string& organisation_id,
                                                               std::int64_t now,
                                                               std::int64_t horizon) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(kNextDueSql);
  if (!s) return std::unexpected(from_sql(s.error()));
  s->bind(1, user_id).bind(2, organisation_id).bind(3, now).bind(4, horizon);
  auto rows = QUORVEL_TRY(read_records(*s, 1));
  if (rows.empty()) return std::optional<CaptureRecord>{};
  return std::optional<CaptureRecord>{std::move(rows.front())};
}

StoreResult<std::optional<std::int64_t>> QueueStore::earliest_retry(
    const std::string& user_id, const std::string& organisation_id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(kEarliestRetrySql);
  if (!s) return std::unexpected(from_sql(s.error()));
  auto row = s->bind(1, user_id).bind(2, organisation_id).step();
  if (!row) return std::unexpected(from_sql(row.error()));
  if (*row != sql::Step::Row) return std::optional<std::int64_t>{};
  return s->opt_int64(0);
}

// --- state changes -----------------------------------------------------------------------------

StoreResult<void> QueueStore::update(std::string_view sql_text,
                                     const std::function<void(sql::Statement&)>& bind,
                                     Flush flush) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(sql_text);
  if (!s) return std::unexpected(from_sql(s.error()));
  bind(*s);
  if (flush == Flush::No) {
    if (auto r = db_.exec("PRAGMA synchronous = NORMAL"); !r)
      return std::unexpected(from_sql(r.error()));
  }
  auto ran = s->run();
  const std::int64_t changed = db_.changes();
  // every other write is flushed as before
  if (flush == Flush::No) {
    if (auto r = db_.exec("PRAGMA synchronous = FULL"); !r)
      return std::unexpected(from_sql(r.error()));
  }
  if (!ran) return std::unexpected(from_sql(ran.error()));
  if (changed == 0) return std::unexpected(QueueStoreError::not_found());
  return {};
}

StoreResult<void> QueueStore::set_state(const std::string& capture_id, CaptureState state) {
  const std::int64_t now = clock_->now_ms();
  // The steps from creating to uploading and confirming are committed but not flushed: the open
  // puts all three sending states back to pending alike, so a power cut that loses such a step
  // changes nothing (the next flushed commit takes it to the disk with it). Going into creating
  // and every end of an upload are flushed.
  const Flush flush = state == CaptureState::Uploading || state == CaptureState::Confirming
                          ? Flush::No
                          : Flush::Yes;
  return update(
      kSetStateSql,
      [&](sql::Statement& s) { s.bind(1, capture_id).bind(2, state_name(state)).bind(3, now); },
      flush);
}

StoreResult<void> QueueStore::mark_retry(const std::string& capture_id, std::uint32_t attempts,
                                         std::int64_t retry_at, const std::string& error) {
  const std::int64_t now = clock_->now_ms();
  return update(kMarkRetrySql, [&](sql::Statement& s) {
    s.bind(1, capture_id)
        .bind(2, static_cast<std::int64_t>(attempts))
        .bind(3, retry_at)
        .bind(4, error)
        .bind(5, now);
  });
}

StoreResult<void> QueueStore::mark_done(const std::string& capture_id) {
  const std::int64_t now = clock_->now_ms();
  return update(kMarkDoneSql, [&](sql::Statement& s) { s.bind(1, capture_id).bind(2, now); });
}

StoreResult<void> QueueStore::mark_failed(const std::string& capture_id, const std::string& error) {
  const std::int64_t now = clock_->now_ms();
  return update(kMarkFailedSql,
                [&](sql::Statement& s) { s.bind(1, capture_id).bind(2, error).bind(3, now); });
}

// --- purge and sweep ---------------------------------------------------------------------------

StoreResult<std::uint64_t> QueueStore::purge(std::int64_t now) {
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + kKeepDoneMs
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - kKeepDoneMs;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(kPurgeSelectSql);
    if (!s) return std::unexpected(from_sql(s.error()));
    s->bind(1, cutoff);
    for (;;) {
      auto step = s->step();
      if (!step) return std::unexpected(from_sql(step.error()));
      if (*step == sql::Step::Done) break;
      ids.push_back(s->text(0));
    }
  }
  for (const auto& id : ids) {
    {
      std::lock_guard lock(mutex_);
      auto s = db_.prepare(kPurgeDeleteSql);
      if (!s) return std::unexpected(from_sql(s.error()));
      if (auto r = s->bind(1, id).run(); !r) return std::unexpected(from_sql(r.error()));
    }
    // An id that is not a valid directory name never had images of its own.
    if (!is_valid_capture_id(id)) continue;
    std::error_code ec;
    fs::remove_all(capture_dir(id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      kLog.warn("could not delete a capture's images",
                {{"capture_id", id}, {"error", ec.message()}});
  }
  return ids.size();
}

void QueueStore::sweep() {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(images_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || !is_valid_capture_id(name)) {
      doomed.push_back(it->path());
      continue;
    }
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(kExistsSql);
    if (!s) continue;  // a row that cannot be read keeps its images
    auto row = s->bind(1, name).step();
    if (row && *row == sql::Step::Done) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

// --- summaries and paths -----------------------------------------------------------------------

CaptureSummary QueueStore::summary_of(const CaptureRecord& r) const {
  CaptureSummary s;
  static_cast<CaptureDetails&>(s) = r;
  s.status = std::string(folded_status(r.state));
  s.last_error = r.last_error;
  std::string thumb;
  if (!is_valid_capture_id(r.id) ||
      util::read_file(image_path(r.id, ImageVariant::Thumb, r.content_type), thumb))
    thumb.clear();
  s.thumbnail_data_url = util::data_url(r.content_type, thumb);
  return s;
}

fs::path QueueStore::capture_dir(const std::string& capture_id) const {
  return images_ / capture_id;
}

fs::path QueueStore::image_path(const std::string& capture_id, ImageVariant variant,
                                std::string_view content_type) const {
  return capture_dir(capture_id) /
         (std::string(variant_name(variant)) + "." + std::string(image_extension(content_type)));
}

}  // namespace quorvel::queue
