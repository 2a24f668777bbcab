#pragma once
// KindError: the shape every subsystem's own error shares. It holds which of the subsystem's
// conditions failed (its own `Kind`) and the underlying text (the system's, SQLite's, or the
// rule that was broken); the subsystem's class derives from it and gives what is its own:
//   std::string_view code() const;   the kind's name for log fields
//   display() const;                 the text the user interface shows
//   BridgeError to_bridge() const;   the one mapping to the bridge's error
//
//   enum class ExternalErrorKind : std::uint8_t { NotAllowed, OpenFailed };
//   class ExternalError : public KindError<ExternalError, ExternalErrorKind> { ... };
//
// The free `to_bridge(error)` that QUORVEL_TRY looks for beside an error type is made here
// once, from the subsystem's member.
#include <string>
#include <utility>

#include "bridge/error.hpp"

namespace quorvel {

template <class Derived, class K>
class KindError {
 public:
  using Kind = K;

  explicit KindError(Kind kind) : kind_(kind) {}
  KindError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  bool operator==(const KindError&) const = default;

  friend BridgeError to_bridge(const Derived& error) { return error.to_bridge(); }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace quorvel
