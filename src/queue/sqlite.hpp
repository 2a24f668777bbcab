#pragma once
// A thin owning wrapper over SQLite: one connection, prepared statements with positional
// parameters, errors as values carrying SQLite's extended result code and its own message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::sql {

struct SqlError {
  int code = 0;  // extended result code
  std::string message;
  // SQLITE_CORRUPT or SQLITE_NOTADB, with any extended variant.
  bool damaged() const;
};

template <class T>
using SqlResult = util::Result<T, SqlError>;

class Statement;

class Database {
 public:
  // Opens read-write, creating the file when missing, URI names allowed, without SQLite's
  // own connection mutex (the caller serialises use), with extended result codes.
  static SqlResult<Database> open(const std::filesystem::path& file);

  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  SqlResult<void> busy_timeout(int ms);
  // Runs one or more statements without parameters or results.
  SqlResult<void> exec(const std::string& sql);
  // A statement ready to run. Statements are kept compiled between uses: one that ends goes
  // back to the connection reset, and the next prepare of the same text takes it again, so a
  // query run over and over is compiled once. A pragma that sets something does so while it is
  // compiled, so a kept one would not set it again: those go through exec.
  SqlResult<Statement> prepare(std::string_view sql);
  // The first column of the first row as an integer (0 without a row), e.g. a pragma.
  SqlResult<std::int64_t> query_int(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  SqlError last_error(int code) const;
  sqlite3* handle() const { return db_; }

 private:
  struct Cache;
  friend class Statement;
  explicit Database(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<Cache> cache_;  // its statements point at it weakly: they may outlive it
};

enum class Step { Row, Done };

// A prepared statement; parameters are positional and 1-based (?1, ?2, ...).
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // Binding errors surface here, at the first step.
  SqlResult<Step> step();
  // Steps to the end; for statements without result rows.
  SqlResult<void> run();
  // Ready to run again with new parameters.
  void reset();

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> opt_int64(int column) const;
  std::optional<std::string> opt_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<Database::Cache> home)
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  void note(int rc);
  void end();  // back to the connection's kept statements, or finalised
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<Database::Cache> home_;  // where it goes back to when it ends
  int bind_error_ = 0;                   // first failing bind, reported by step()
};

}  // namespace quorvel::sql
