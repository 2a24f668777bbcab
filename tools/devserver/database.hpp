#pragma once
// A thin RAII wrapper over one SQLite connection. Every value reaches SQL as a bound parameter.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace devserver {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;

struct SqlRow {
  std::vector<SqlValue> values;
  const std::string& text(size_t i) const;  // "" for NULL
  int64_t integer(size_t i) const;          // 0 for NULL
  bool is_null(size_t i) const { return std::holds_alternative<std::nullptr_t>(values.at(i)); }
  std::optional<std::string> optional_text(size_t i) const;
};

struct DbError {
  std::string message;
};

class Database {
 public:
  static std::expected<std::unique_ptr<Database>, DbError> open(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a statement with bound parameters; returns every row it produced.
  std::expected<std::vector<SqlRow>, DbError> query(std::string_view sql,
                                                    const std::vector<SqlValue>& params = {});
  std::expected<void, DbError> exec(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Several statements without parameters (schema).
  std::expected<void, DbError> exec_script(const std::string& sql);
  int64_t changes() const;

  // The connection is shared by the request threads; a caller holds this for a unit of work.
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::recursive_mutex mutex_;
};

}  // namespace devserver
