#pragma once
// The queue store's own error: a kind and the underlying text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "util/result.hpp"

namespace quorvel::queue {

class QueueStoreError {
 public:
  enum class Kind : std::uint8_t { Db, Corrupt, Io, Invalid, NotFound, Unavailable };

  QueueStoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static QueueStoreError db(std::string m) { return {Kind::Db, std::move(m)}; }
  static QueueStoreError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static QueueStoreError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static QueueStoreError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static QueueStoreError not_found() { return {Kind::NotFound, {}}; }
  // The queue could not be opened at start-up; every operation of its stand-in fails so.
  static QueueStoreError unavailable() { return {Kind::Unavailable, {}}; }

  Kind kind() const { return kind_; }
  // The underlying error's own text (SQLite's or the system's), or the invalid input rule.
  const std::string& message() const { return message_; }
  // "db", "corrupt", "io", "invalid", "not_found", "unavailable" (log fields).
  std::string_view code() const;
  // "queue database error: ...", "queue database damaged: ...", "queue file error: ...",
  // the invalid input message itself, "capture not in the queue", "the capture queue could
  // not be opened; restart the app".
  std::string display() const;
  // INVALID_ARGUMENT with the message, NOT_FOUND, or INTERNAL with the display text.
  BridgeError to_bridge() const;

  bool operator==(const QueueStoreError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using StoreResult = util::Result<T, QueueStoreError>;

inline BridgeError to_bridge(const QueueStoreError& error) {
  return error.to_bridge();
}

}  // namespace quorvel::queue
