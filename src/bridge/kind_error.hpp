#pragma once
// KindError: the shape every subsystem's own error shares. It holds which of the subsystem's
// conditions failed (its own `Kind`) and the underlying text (the system's, SQLite's, or the
// rule that was broken). What a kind means to the rest of the program is one row of the
// subsystem's table, `kRows`, one row per kind in the order of the enum:
//
//   enum class ExternalErrorKind : std::uint8_t { NotAllowed, OpenFailed };
//   class ExternalError : public KindError<ExternalError, ExternalErrorKind> {
//    public:
//     using KindError::KindError;
//     static constexpr Row kRows[] = {
//         {Kind::NotAllowed, "not_allowed", "URL not allowed: {}", ErrorCode::UrlNotAllowed},
//         {Kind::OpenFailed, "open_failed", "could not open the default browser",
//          ErrorCode::Internal},
//     };
//   };
//
// and from it, written here once:
//   code()        the kind's name for log fields ("not_allowed")
//   display()     the text the user interface shows: the row's text with the underlying text
//                 in place of "{}" ("URL not allowed: https only"); a row of "{}" alone shows
//                 the underlying text as it is
//   to_bridge()   the bridge's error: the row's code with the display text
//   bridge_code() that code alone, for log fields that carry the bridge's code
// The free `to_bridge(error)` that QUORVEL_TRY looks for beside an error type is made here
// too, from the member.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/error.hpp"

namespace quorvel {

template <class K>
struct KindRow {
  K kind;
  std::string_view code;  // log fields
  std::string_view text;  // shown to people; "{}" stands for the underlying text
  ErrorCode bridge;
};

// Whether `rows` lists the kinds in the order of their values, from the first: the row of a
// kind is then found by its value.
template <class K, std::size_t N>
consteval bool rows_in_kind_order(const KindRow<K> (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  return true;
}

template <class Derived, class K>
class KindError {
 public:
  using Kind = K;
  using Row = KindRow<K>;

  explicit KindError(Kind kind) : kind_(kind) {}
  KindError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  std::string_view code() const { return row().code; }
  std::string display() const {
    const std::string_view text = row().text;
    const auto at = text.find("{}");
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() - 2 + message_.size());
    out.append(text.substr(0, at)).append(message_).append(text.substr(at + 2));
    return out;
  }
  ErrorCode bridge_code() const { return row().bridge; }
  BridgeError to_bridge() const { return BridgeError(row().bridge, display()); }

  bool operator==(const KindError&) const = default;

  friend BridgeError to_bridge(const Derived& error) { return error.to_bridge(); }

 private:
  const Row& row() const {
    static_assert(rows_in_kind_order(Derived::kRows),
                  "kRows lists every kind once, in the order of the enum");
    constexpr std::size_t kCount = std::size(Derived::kRows);
    const auto i = static_cast<std::size_t>(kind_);
    return Derived::kRows[i < kCount ? i : kCount - 1];
  }

  Kind kind_;
  std::string message_;
};

}  // namespace quorvel
