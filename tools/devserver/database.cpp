/*
 * Wraps one SQLite connection for the dev server. open sets the connection up, and query prepares,
 * binds and steps a statement, copying each row into SqlRow values. exec and exec_script run
 * statements whose rows are not wanted. Every statement runs under mutex_, so the error message
 * read after a failure belongs to that call.
 */
#include "database.hpp"

#include <sqlite3.h>

namespace devserver {

namespace {
// text() returns a reference, so non-text cells need an empty string that outlives the call.
const std::string kEmpty;

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;
}  // namespace

const std::string& SqlRow::text(size_t i) const {
  // at() throws std::out_of_range for a bad index; an integer or null cell gives empty text, just
  // as integer() gives 0 for cells that are not integers.
  if (const auto* s = std::get_if<std::string>(&values.at(i))) return *s;
  return kEmpty;
}

int64_t SqlRow::integer(size_t i) const {
  if (const auto* v = std::get_if<int64_t>(&values.at(i))) return *v;
  return 0;
}

std::optional<std::string> SqlRow::optional_text(size_t i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

std::expected<std::unique_ptr<Database>, DbError> Database::open(
    const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle is owned before rc is checked because SQLite may return one even when opening
  // fails, and the destructor must close it.
  std::unique_ptr<Database> db(new Database(raw));
  if (rc != SQLITE_OK) return std::unexpected(DbError{sqlite3_errstr(rc)});
  // Waits up to 5 s on a locked database before a statement fails as busy; foreign_keys is set per
  // connection, so each open repeats it.
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = db->exec_script("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) {
    return std::unexpected(r.error());
  }
  return db;
}

Database::~Database() {
  sqlite3_close_v2(db_);
}

std::expected<std::vector<SqlRow>, DbError> Database::query(std::string_view sql,
                                                            const std::vector<SqlValue>& params) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  // Only the first statement in sql is compiled and any text after it is ignored, so several
  // statements belong in exec_script.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(DbError{sqlite3_errmsg(db_)});
  }
  Stmt stmt(raw);
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const auto* v = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(raw, index, *v);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so params need not outlive the bind.
      rc = sqlite3_bind_text(raw, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(raw, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(DbError{sqlite3_errmsg(db_)});
  }
  std::vector<SqlRow> rows;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(DbError{sqlite3_errmsg(db_)});
    SqlRow row;
    const int columns = sqlite3_column_count(raw);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_NULL:
          row.values.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          row.values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, c)));
          break;
        // Floats and blobs also land here as text bytes; the byte count keeps embedded NULs, and a
        // null pointer becomes empty text.
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.values.emplace_back(
              std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(raw, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<void, DbError> Database::exec(std::string_view sql,
                                            const std::vector<SqlValue>& params) {
  auto r = query(sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, DbError> Database::exec_script(const std::string& sql) {
  std::lock_guard lock(mutex_);
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    DbError error{message ? message : "sqlite error"};
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return {};
}

int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace devserver
