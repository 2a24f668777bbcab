/*
 * Wraps a SQLite connection together with a shared cache of idle compiled statements. prepare()
 * takes a statement from the cache when its text matches exactly, or compiles a new one. Each
 * Statement holds a weak pointer to the cache. When the statement ends, it goes back to the cache
 * reset if the cache still exists, and is finalised otherwise. Binding errors are remembered and
 * reported by the first step().
 */
#include "queue/sqlite.hpp"

#include <sqlite3.h>

#include <utility>
#include <vector>

namespace quorvel::sql {

// Idle compiled statements of one connection, by their text. Used under the caller's
// serialisation, like the connection itself.
struct Database::Cache {
  // When a statement is given back and the cache is full, the oldest idle statement (the front) is
  // finalised first.
  static constexpr std::size_t kMaxIdle = 32;
  std::vector<sqlite3_stmt*> idle;

  // A linear search by exact SQL text. The statement is removed from the idle list, so it can
  // never be handed out twice at once.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (std::string_view(sqlite3_sql(*it)) == sql) {
        sqlite3_stmt* stmt = *it;
        idle.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }
  void give_back(sqlite3_stmt* stmt) {
    // reset ends its read of the database, as finalising it would
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (idle.size() >= kMaxIdle) {
      sqlite3_finalize(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(stmt);
  }
  // The cache is destroyed in close(), before the connection, so idle statements never hold the
  // connection open.
  ~Cache() {
    for (sqlite3_stmt* stmt : idle) sqlite3_finalize(stmt);
  }
};

bool SqlError::damaged() const {
  // The mask keeps the primary code, so every extended variant of SQLITE_CORRUPT or SQLITE_NOTADB
  // counts as damaged.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

SqlResult<Database> Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  Database owned(db);  // closes even a handle that failed to open
  if (rc != SQLITE_OK) {
    // With no handle there is no connection message to read, so the generic text for the code is
    // used.
    if (!db) return std::unexpected(SqlError{rc, sqlite3_errstr(rc)});
    return std::unexpected(owned.last_error(rc));
  }
  // Turned on so that SqlError::code carries extended codes, which damaged() then masks.
  sqlite3_extended_result_codes(db, 1);
  return owned;
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<Cache>()) {}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // This object's own connection is closed before it takes over the other one.
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  // the idle statements first; a statement still in use ends later and closes the connection
  // with it (sqlite3_close_v2)
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlError Database::last_error(int code) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  // The connection's extended code is preferred. When it reports OK, the code passed in is kept
  // instead.
  int extended = db_ ? sqlite3_extended_errcode(db_) : code;
  if (extended == SQLITE_OK) extended = code;
  return SqlError{extended, msg ? msg : "unknown error"};
}

SqlResult<void> Database::busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Database::exec(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, cache_);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Anything partly compiled is released before the error is returned.
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // kept only when it can be found again by its text (SQLite keeps the first statement's)
  const char* kept_text = stmt ? sqlite3_sql(stmt) : nullptr;
  if (!kept_text || std::string_view(kept_text) != sql) return Statement(db_, stmt, {});
  return Statement(db_, stmt, cache_);
}

SqlResult<std::int64_t> Database::query_int(std::string_view sql) {
  auto stmt = QUORVEL_TRY(prepare(sql));
  // A statement with no row answers 0.
  return QUORVEL_TRY(stmt.step()) == Step::Row ? stmt.int64(0) : 0;
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      home_(std::move(o.home_)),
      bind_error_(o.bind_error_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    end();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    home_ = std::move(o.home_);
    bind_error_ = o.bind_error_;
  }
  return *this;
}

Statement::~Statement() {
  end();
}

void Statement::end() {
  if (!stmt_) return;
  // If the cache is gone, the Database has closed. Finalising this statement is then what lets
  // sqlite3_close_v2 finish closing the connection.
  if (auto home = home_.lock()) {
    home->give_back(std::exchange(stmt_, nullptr));
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
}

void Statement::note(int rc) {
  // Only the first failing bind is kept, so later successful binds cannot hide it.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after this call.
  note(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

SqlResult<Step> Statement::step() {
  // Once a bind has failed, the statement never runs.
  if (bind_error_ != SQLITE_OK) {
    const char* msg = sqlite3_errmsg(db_);
    return std::unexpected(SqlError{bind_error_, msg ? msg : sqlite3_errstr(bind_error_)});
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  const char* msg = sqlite3_errmsg(db_);
  return std::unexpected(SqlError{rc, msg ? msg : sqlite3_errstr(rc)});
}

SqlResult<void> Statement::run() {
  for (;;) {
    // Any result rows are read and discarded. An error stops the loop and is returned.
    if (QUORVEL_TRY(step()) == Step::Done) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // Clearing the error lets a statement with a failed bind run again once it is bound anew.
  bind_error_ = SQLITE_OK;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column gives an empty string, just as empty text does; opt_text tells the two apart.
  if (!p) return {};
  // The byte count is read after the text pointer, so any embedded NUL bytes are kept.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

}  // namespace quorvel::sql
