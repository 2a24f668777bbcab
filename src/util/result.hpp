#pragma once
// Result<T, E>: a std::expected that cannot be dropped unread. Every subsystem's result alias
// is one of these, so a call whose failure nobody looks at is a compiler error in this tree
// rather than a silent loss.
//
// QUORVEL_TRY(expr): the value of a result, or out of the enclosing function with its error.
// The error is passed on as it is when the function answers the same error type; otherwise
// it becomes the function's error type through that type's own constructor from it (SQLite's
// error into the queue store's), or, leaving for a BridgeResult, through its subsystem's
// `to_bridge`, the one mapping each has. Any other pair of error types does not compile: a
// mapping between two subsystems is written where one error type is made from the other.
//   auto auth = QUORVEL_TRY(decode_arg<CoreAuth>(args, "auth"));
#include <concepts>
#include <expected>
#include <type_traits>
#include <utility>

namespace quorvel::util {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Expected = std::expected<T, E>;
  using Expected::Expected;
  using Expected::operator=;

  Result() = default;
  // A plain std::expected of the same types (a lambda's or a library's answer).
  Result(Expected expected) : Expected(std::move(expected)) {}
};

// A result compares as its std::expected does. Spelled out because std::expected's own
// comparisons, reached through the base class, would take a result on one side for a plain
// value and compare it with itself; every operand is deduced, so nothing converts to get here.
template <class T1, class E1, class T2, class E2>
bool operator==(const Result<T1, E1>& a, const Result<T2, E2>& b) {
  return static_cast<const std::expected<T1, E1>&>(a) ==
         static_cast<const std::expected<T2, E2>&>(b);
}
// A value or a std::unexpected. (A plain std::expected is compared the other way round: to
// its Result, `result == plain`, never `plain == result`, which std::expected takes for a value.)
template <class T, class E, class U>
bool operator==(const Result<T, E>& a, const U& b) {
  return static_cast<const std::expected<T, E>&>(a) == b;
}

namespace detail {

// The error types an error of type E may leave a function as: itself, a type made from it by
// a constructor, or the BridgeError its subsystem's `to_bridge` (found next to E) makes of it.
template <class To, class E>
concept ErrorFor = std::same_as<To, E> || std::constructible_from<To, E> || requires(E&& e) {
  { to_bridge(std::move(e)) } -> std::same_as<To>;
};

// An error on its way out of a function: it becomes the enclosing function's error type. It
// is the error itself (its base), so that type's own constructors take it as they would take
// E: its copy, or its constructor from E, binds to the base directly and wins over the
// conversion below, which makes the error convertible (for a `return`) and brings in
// `to_bridge`.
template <class E>
struct Propagated : E {
  template <class To>
  requires(!std::same_as<To, E> && ErrorFor<To, E>) operator To() && {
    if constexpr (std::constructible_from<To, E>)
      return To(static_cast<E&&>(*this));
    else
      return to_bridge(static_cast<E&&>(*this));
  }
};

template <class T, class E>
T unwrap(std::expected<T, E>&& result) {
  return std::move(*result);
}
template <class E>
void unwrap(std::expected<void, E>&&) {}

}  // namespace detail
}  // namespace quorvel::util

#define QUORVEL_TRY(...)                                                           \
  ({                                                                               \
    auto quorvel_try_result_ = (__VA_ARGS__);                                      \
    if (!quorvel_try_result_)                                                      \
      return std::unexpected(::quorvel::util::detail::Propagated<                  \
                             std::decay_t<decltype(quorvel_try_result_.error())>>{ \
          std::move(quorvel_try_result_).error()});                                \
    ::quorvel::util::detail::unwrap(std::move(quorvel_try_result_));               \
  })
