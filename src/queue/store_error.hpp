#pragma once
// The queue store's own error: a kind and the underlying text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/kind_error.hpp"
#include "queue/sqlite.hpp"
#include "util/result.hpp"

namespace quorvel::queue {

enum class QueueStoreErrorKind : std::uint8_t { Db, Corrupt, Io, Invalid, NotFound, Unavailable };

// The message is the underlying error's own text (SQLite's or the system's), or the invalid
// input rule.
class QueueStoreError : public KindError<QueueStoreError, QueueStoreErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Db, "db", "queue database error: {}", ErrorCode::Internal},
      {Kind::Corrupt, "corrupt", "queue database damaged: {}", ErrorCode::Internal},
      {Kind::Io, "io", "queue file error: {}", ErrorCode::Internal},
      {Kind::Invalid, "invalid", "{}", ErrorCode::InvalidArgument},
      {Kind::NotFound, "not_found", "capture not in the queue", ErrorCode::NotFound},
      // The queue could not be opened at start-up; every operation of its stand-in fails so.
      {Kind::Unavailable, "unavailable", "the capture queue could not be opened; restart the app",
       ErrorCode::Internal},
  };

  using KindError::KindError;
  // SQLite's error: damaged when SQLite says the file is corrupt or no database, else db.
  explicit QueueStoreError(const sql::SqlError& e)
      : KindError(e.damaged() ? Kind::Corrupt : Kind::Db, e.message) {}

  static QueueStoreError db(std::string m) { return {Kind::Db, std::move(m)}; }
  static QueueStoreError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static QueueStoreError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static QueueStoreError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static QueueStoreError not_found() { return {Kind::NotFound, {}}; }
  static QueueStoreError unavailable() { return {Kind::Unavailable, {}}; }
};

template <class T>
using StoreResult = util::Result<T, QueueStoreError>;

}  // namespace quorvel::queue
