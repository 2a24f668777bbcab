#pragma once
// The queue store's own error: a kind and the underlying text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/kind_error.hpp"
#include "util/result.hpp"

namespace quorvel::queue {

enum class QueueStoreErrorKind : std::uint8_t { Db, Corrupt, Io, Invalid, NotFound, Unavailable };

// The message is the underlying error's own text (SQLite's or the system's), or the invalid
// input rule.
class QueueStoreError : public KindError<QueueStoreError, QueueStoreErrorKind> {
 public:
  using KindError::KindError;
  static QueueStoreError db(std::string m) { return {Kind::Db, std::move(m)}; }
  static QueueStoreError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static QueueStoreError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static QueueStoreError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static QueueStoreError not_found() { return {Kind::NotFound, {}}; }
  // The queue could not be opened at start-up; every operation of its stand-in fails so.
  static QueueStoreError unavailable() { return {Kind::Unavailable, {}}; }

  // "db", "corrupt", "io", "invalid", "not_found", "unavailable" (log fields).
  std::string_view code() const;
  // "queue database error: ...", "queue database damaged: ...", "queue file error: ...",
  // the invalid input message itself, "capture not in the queue", "the capture queue could
  // not be opened; restart the app".
  std::string display() const;
  // INVALID_ARGUMENT with the message, NOT_FOUND, or INTERNAL with the display text.
  BridgeError to_bridge() const;
};

template <class T>
using StoreResult = util::Result<T, QueueStoreError>;

}  // namespace quorvel::queue
