#include "queue/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>

#include "diag/logger.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace quorvel::queue {
namespace fs = std::filesystem;

// The first schema, as every version-1 database has it.
constexpr char kSchemaV1[] = R"(CREATE TABLE captures (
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

const char* const kSchemaSql = kSchemaV1;

namespace {

// The schema's steps from an empty database (version 0) to kSchemaVersion, oldest first:
// a step's statements bring a database from `version` - 1 to `version`. A new database takes
// every step, an older one those after its user_version, all in one transaction. The schema
// changes by a new step at the end; a step that has shipped stays as it is.
struct SchemaStep {
  std::int64_t version;
  const char* sql;
};
constexpr SchemaStep kSchemaSteps[] = {
    {1, kSchemaV1},
    // The purge's index holds the moment the purge compares, COALESCE(done_at, updated_at),
    // instead of done_at, so a purge reads the expired captures alone rather than every
    // uploaded one's row. The day's sum (time_today) reads a user's rows of one organisation by
    // time from an index holding the state and the interval, so it never visits the table;
    // builds before this version made that index at every open, hence IF NOT EXISTS.
    {2,
     "DROP INDEX captures_done;\n"
     "CREATE INDEX captures_done_at ON captures (state, COALESCE(done_at, updated_at));\n"
     "CREATE INDEX IF NOT EXISTS captures_user_org_time ON captures "
     "(user_id, organisation_id, captured_at, state, interval_minutes);"},
};
static_assert(
    [] {
      std::int64_t version = 0;
      for (const auto& step : kSchemaSteps)
        if (step.version != ++version) return false;
      return version == kSchemaVersion;
    }(),
    "one step per version, in order, up to kSchemaVersion");

constexpr diag::Logger kLog{"quorvel_desktop_lib::queue::store"};

// The capture columns in the order of the table and of CaptureRecord, each named once here:
// the same list makes the SQL column list and the column numbers. FIRST names the first
// column, NEXT each of the others.
// clang-format off
#define QUORVEL_CAPTURE_COLUMNS(FIRST, NEXT)                                                   \
  FIRST(id) NEXT(user_id) NEXT(organisation_id) NEXT(project_id) NEXT(task_id)                 \
  NEXT(custom_task_name) NEXT(captured_at) NEXT(interval_minutes) NEXT(keyboard_count)         \
  NEXT(mouse_count) NEXT(idle_seconds) NEXT(window_title) NEXT(app_name) NEXT(monitor_count)   \
  NEXT(content_type) NEXT(original_size) NEXT(thumb_size) NEXT(tooltip_size) NEXT(state)       \
  NEXT(attempts) NEXT(retry_at) NEXT(last_error) NEXT(created_at) NEXT(updated_at) NEXT(done_at)
// clang-format on
#define QUORVEL_SQL_FIRST(name) #name
#define QUORVEL_SQL_NEXT(name) ", " #name
#define QUORVEL_ENUMERATOR(name) name,

// "id, user_id, organisation_id, ..., done_at"
#define QUORVEL_CAPTURE_COLUMN_LIST QUORVEL_CAPTURE_COLUMNS(QUORVEL_SQL_FIRST, QUORVEL_SQL_NEXT)

// A column's number in a row selected with the column list (col::state is 18).
namespace col {
enum Column : int { QUORVEL_CAPTURE_COLUMNS(QUORVEL_ENUMERATOR, QUORVEL_ENUMERATOR) };
}  // namespace col

// The insert's parameter for a column: ?1 is id, up to ?18, tooltip_size; ?19 is the moment
// of the insert.
constexpr int param(col::Column column) {
  return column + 1;
}
static_assert(param(col::tooltip_size) == 18);
constexpr int kInsertedAtParam = 19;

constexpr std::string_view kExistsSql = "SELECT 1 FROM captures WHERE id = ?1";
constexpr std::string_view kInsertSql =
    "INSERT INTO captures (" QUORVEL_CAPTURE_COLUMN_LIST
    ") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,\n"
    "                 ?13, ?14, ?15, ?16, ?17, ?18, 'pending', 0, NULL, NULL, ?19, ?19, NULL)";
constexpr std::string_view kGetSql =
    "SELECT " QUORVEL_CAPTURE_COLUMN_LIST " FROM captures WHERE id = ?1";
// Per state, straight from the index: uploaded rows count for nothing and are most of the
// queue (a day of them is kept), so naming the other states lets the index skip them, and
// counting index entries per state costs less than weighing every row.
constexpr std::string_view kStatusSql = R"(SELECT state, COUNT(*), MIN(captured_at) FROM captures
             WHERE user_id = ?1 AND state IN ('pending', 'retry_waiting', 'creating',
                   'uploading', 'confirming', 'failed')
             GROUP BY state)";
constexpr std::string_view kRecentSql = "SELECT " QUORVEL_CAPTURE_COLUMN_LIST R"( FROM captures
             WHERE user_id = ?1 AND project_id = ?2 AND task_id IS ?3
               AND (?3 IS NOT NULL OR custom_task_name IS ?4)
               AND captured_at >= ?5
               AND NOT (state = 'done' AND COALESCE(done_at, updated_at) <= ?6)
               AND organisation_id = ?8
             ORDER BY captured_at DESC, id DESC LIMIT ?7)";
// Every task's: read through the index of the day's sum (user, organisation, time).
constexpr std::string_view kRecentAllSql = "SELECT " QUORVEL_CAPTURE_COLUMN_LIST R"( FROM captures
             WHERE user_id = ?1 AND organisation_id = ?8 AND captured_at >= ?5
               AND NOT (state = 'done' AND COALESCE(done_at, updated_at) <= ?6)
             ORDER BY captured_at DESC, id DESC LIMIT ?7)";
constexpr std::string_view kImageSql =
    "SELECT content_type FROM captures WHERE id = ?1 AND user_id = ?2";
constexpr std::string_view kNextDueSql = "SELECT " QUORVEL_CAPTURE_COLUMN_LIST R"( FROM captures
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
  r.id = s.text(col::id);
  r.user_id = s.text(col::user_id);
  r.organisation_id = s.text(col::organisation_id);
  r.project_id = s.text(col::project_id);
  r.task_id = s.opt_text(col::task_id);
  r.custom_task_name = s.opt_text(col::custom_task_name);
  r.captured_at = s.int64(col::captured_at);
  r.interval_minutes = to_u32(s.int64(col::interval_minutes));
  r.keyboard_count = to_u64(s.int64(col::keyboard_count));
  r.mouse_count = to_u64(s.int64(col::mouse_count));
  if (auto idle = s.opt_int64(col::idle_seconds)) r.idle_seconds = to_u32(*idle);
  r.window_title = s.opt_text(col::window_title);
  r.app_name = s.opt_text(col::app_name);
  r.monitor_count = to_u32(s.int64(col::monitor_count));
  r.content_type = s.text(col::content_type);
  r.original_size = s.int64(col::original_size);
  r.thumb_size = s.int64(col::thumb_size);
  r.tooltip_size = s.int64(col::tooltip_size);
  auto state = parse_state(s.text(col::state));
  if (!state) return std::unexpected(QueueStoreError::db("unknown queue state"));
  r.state = *state;
  r.attempts = to_u32(s.int64(col::attempts));
  r.retry_at = s.opt_int64(col::retry_at);
  r.last_error = s.opt_text(col::last_error);
  r.created_at = s.int64(col::created_at);
  r.updated_at = s.int64(col::updated_at);
  r.done_at = s.opt_int64(col::done_at);
  return r;
}

// All rows of a statement whose columns are the capture column list.
StoreResult<std::vector<CaptureRecord>> read_records(sql::Statement& s, std::size_t reserve = 0) {
  std::vector<CaptureRecord> out;
  out.reserve(reserve);
  while (QUORVEL_TRY(s.step()) == sql::Step::Row) out.push_back(QUORVEL_TRY(read_record(s)));
  return out;
}

// Brings the schema from `from` to kSchemaVersion in one transaction: the steps after `from`,
// then the new user_version. A failed step leaves the database as it was.
sql::SqlResult<void> upgrade_schema(sql::Database& db, std::int64_t from) {
  QUORVEL_TRY(db.exec("BEGIN DEFERRED"));
  auto upgraded = [&]() -> sql::SqlResult<void> {
    for (const auto& step : kSchemaSteps)
      if (step.version > from) QUORVEL_TRY(db.exec(step.sql));
    QUORVEL_TRY(db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
    return db.exec("COMMIT");
  }();
  if (!upgraded) (void)db.exec("ROLLBACK");
  return upgraded;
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

  auto db = QUORVEL_TRY(sql::Database::open(queue_dir / "queue.sqlite3"));
  QUORVEL_TRY(db.busy_timeout(5000));
  QUORVEL_TRY(db.exec("PRAGMA journal_mode = WAL"));
  QUORVEL_TRY(db.exec("PRAGMA synchronous = FULL"));

  // A version below zero is none this program wrote: the database is used as it is, as is a
  // newer one.
  const std::int64_t version = QUORVEL_TRY(db.query_int("PRAGMA user_version"));
  if (version > kSchemaVersion) {
    kLog.warn("the queue database is newer than this app",
              {{"version", version}, {"known", kSchemaVersion}});
  } else if (version >= 0 && version < kSchemaVersion) {
    QUORVEL_TRY(upgrade_schema(db, version));
    if (version > 0)
      kLog.info("the queue database was upgraded", {{"from", version}, {"to", kSchemaVersion}});
  }

  const std::int64_t now = clock->now_ms();
  auto recover = QUORVEL_TRY(db.prepare(kRecoverySql));
  QUORVEL_TRY(recover.bind(1, now).run());

  auto store = std::make_shared<QueueStore>(images, std::move(db), std::move(clock));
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
    auto exists = QUORVEL_TRY(db_.prepare(kExistsSql));
    const sql::Step row = QUORVEL_TRY(exists.bind(1, c.id).step());
    if (row == sql::Step::Row || !writing_.insert(c.id).second)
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
  // Anything that fails from here on takes the capture's directory with it.
  auto stored = [&]() -> StoreResult<void> {
    QUORVEL_TRY(make_private_dir(dir));
    QUORVEL_TRY(write_images(dir, c));
    if (images_written_) images_written_();

    std::lock_guard lock(mutex_);
    auto insert = QUORVEL_TRY(db_.prepare(kInsertSql));
    insert.bind(param(col::id), c.id)
        .bind(param(col::user_id), c.user_id)
        .bind(param(col::organisation_id), c.organisation_id)
        .bind(param(col::project_id), c.project_id)
        .bind(param(col::task_id), c.task_id)
        .bind(param(col::custom_task_name), c.custom_task_name)
        .bind(param(col::captured_at), c.captured_at)
        .bind(param(col::interval_minutes), static_cast<std::int64_t>(c.interval_minutes))
        .bind(param(col::keyboard_count), clamp_i64(c.keyboard_count))
        .bind(param(col::mouse_count), clamp_i64(c.mouse_count))
        .bind(param(col::idle_seconds), opt_i64(c.idle_seconds))
        .bind(param(col::window_title), c.window_title)
        .bind(param(col::app_name), c.app_name)
        .bind(param(col::monitor_count), static_cast<std::int64_t>(c.monitor_count))
        .bind(param(col::content_type), c.content_type)
        .bind(param(col::original_size), static_cast<std::int64_t>(c.original.size()))
        .bind(param(col::thumb_size), static_cast<std::int64_t>(c.thumb.size()))
        .bind(param(col::tooltip_size), static_cast<std::int64_t>(c.tooltip.size()))
        .bind(kInsertedAtParam, now);
    QUORVEL_TRY(insert.run());
    return {};
  }();
  if (!stored) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return std::unexpected(std::move(stored).error());
  }
  return summary_from(c);
}

// --- reads -------------------------------------------------------------------------------------

StoreResult<QueueStatus> QueueStore::status(const std::string& user_id) {
  // the columns of kStatusSql
  enum : int { kState, kCount, kOldestCapturedAt };
  std::lock_guard lock(mutex_);
  auto s = QUORVEL_TRY(db_.prepare(kStatusSql));
  s.bind(1, user_id);
  std::int64_t pending = 0, uploading = 0, failed = 0;
  std::optional<std::int64_t> oldest_pending;
  while (QUORVEL_TRY(s.step()) == sql::Step::Row) {
    const auto state = parse_state(s.text(kState));
    if (!state) continue;  // not selected
    const std::string_view folded = folded_status(*state);
    const std::int64_t count = s.int64(kCount);
    if (folded == "pending") {
      pending += count;
      const std::int64_t at = s.int64(kOldestCapturedAt);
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
                                                            const std::string& organisation_id,
                                                            const RecentCapturesQuery& q) {
  if (q.limit == 0) return std::vector<CaptureSummary>{};
  const std::uint32_t limit = std::min(q.limit, kRecentMax);
  std::vector<CaptureRecord> records;
  {
    const std::int64_t cutoff = clock_->now_ms() - kKeepDoneMs;
    std::lock_guard lock(mutex_);
    auto s = QUORVEL_TRY(db_.prepare(q.all_tasks ? kRecentAllSql : kRecentSql));
    s.bind(1, user_id)
        .bind(5, q.since)
        .bind(6, cutoff)
        .bind(7, static_cast<std::int64_t>(limit))
        .bind(8, organisation_id);
    if (!q.all_tasks) s.bind(2, q.project_id).bind(3, q.task_id).bind(4, q.custom_task_name);
    records = QUORVEL_TRY(read_records(s, limit));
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
    auto s = QUORVEL_TRY(db_.prepare(kImageSql));
    if (QUORVEL_TRY(s.bind(1, capture_id).bind(2, user_id).step()) != sql::Step::Row)
      return std::unexpected(QueueStoreError::not_found());
    content_type = s.text(0);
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
  QUORVEL_TRY(db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return {};
}

StoreResult<std::optional<CaptureRecord>> QueueStore::get(const std::string& capture_id) {
  std::lock_guard lock(mutex_);
  auto s = QUORVEL_TRY(db_.prepare(kGetSql));
  s.bind(1, capture_id);
  auto rows = QUORVEL_TRY(read_records(s, 1));
  if (rows.empty()) return std::optional<CaptureRecord>{};
  return std::optional<CaptureRecord>{std::move(rows.front())};
}

StoreResult<std::optional<CaptureRecord>> QueueStore::next_due(const std::string& user_id,
                                                               const std::string& organisation_id,
                                                               std::int64_t now,
                                                               std::int64_t horizon) {
  std::lock_guard lock(mutex_);
  auto s = QUORVEL_TRY(db_.prepare(kNextDueSql));
  s.bind(1, user_id).bind(2, organisation_id).bind(3, now).bind(4, horizon);
  auto rows = QUORVEL_TRY(read_records(s, 1));
  if (rows.empty()) return std::optional<CaptureRecord>{};
  return std::optional<CaptureRecord>{std::move(rows.front())};
}

StoreResult<std::optional<std::int64_t>> QueueStore::earliest_retry(
    const std::string& user_id, const std::string& organisation_id) {
  std::lock_guard lock(mutex_);
  auto s = QUORVEL_TRY(db_.prepare(kEarliestRetrySql));
  if (QUORVEL_TRY(s.bind(1, user_id).bind(2, organisation_id).step()) != sql::Step::Row)
    return std::optional<std::int64_t>{};
  return s.opt_int64(0);
}

// --- state changes -----------------------------------------------------------------------------

StoreResult<void> QueueStore::update(std::string_view sql_text,
                                     const std::function<void(sql::Statement&)>& bind,
                                     Flush flush) {
  std::lock_guard lock(mutex_);
  auto s = QUORVEL_TRY(db_.prepare(sql_text));
  bind(s);
  if (flush == Flush::No) QUORVEL_TRY(db_.exec("PRAGMA synchronous = NORMAL"));
  auto ran = s.run();
  const std::int64_t changed = db_.changes();
  // every other write is flushed as before
  if (flush == Flush::No) QUORVEL_TRY(db_.exec("PRAGMA synchronous = FULL"));
  QUORVEL_TRY(std::move(ran));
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
    auto s = QUORVEL_TRY(db_.prepare(kPurgeSelectSql));
    s.bind(1, cutoff);
    while (QUORVEL_TRY(s.step()) == sql::Step::Row) ids.push_back(s.text(0));
  }
  for (const auto& id : ids) {
    {
      std::lock_guard lock(mutex_);
      auto s = QUORVEL_TRY(db_.prepare(kPurgeDeleteSql));
      QUORVEL_TRY(s.bind(1, id).run());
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
