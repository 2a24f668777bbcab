/*
 * Checks QUORVEL_TRY across three error layers. A failed low call leaves a caller with the same
 * error type unchanged, reaches a HighError caller through HighError's constructor, and reaches an
 * OuterError caller through to_bridge. The static_asserts pin down which pairs ErrorFor accepts.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace quorvel::util {
namespace {

// Three layers of errors: a low one, a higher one made from it by its own constructor, and an
// outer one the higher one maps to through its `to_bridge`.
struct LowError {
  std::string text;
  bool operator==(const LowError&) const = default;
};
struct HighError {
  explicit HighError(const LowError& low) : text("high: " + low.text) {}
  std::string text;
};
struct OuterError {
  std::string text;
};
OuterError to_bridge(const HighError& e) {
  return {"outer: " + e.text};
}
struct Unrelated {};

static_assert(detail::ErrorFor<LowError, LowError>);
static_assert(detail::ErrorFor<HighError, LowError>);
static_assert(detail::ErrorFor<OuterError, HighError>);
// LowError has no to_bridge of its own, and OuterError has no constructor from it, so a LowError
// reaches OuterError only through two TRY steps, as outer() does via high().
static_assert(!detail::ErrorFor<OuterError, LowError>, "no mapping is chained");
static_assert(!detail::ErrorFor<Unrelated, LowError>);

Result<std::unique_ptr<int>, LowError> low(bool ok) {
  if (!ok) return std::unexpected(LowError{"disk full"});
  return std::make_unique<int>(20);
}
Result<int, LowError> same(bool ok) {
  // The TRY yields the unique_ptr, which dereferences to 20, so success gives 21; plain() and
  // high() add 2 and 3 to the same value.
  return *QUORVEL_TRY(low(ok)) + 1;
}
std::expected<int, LowError> plain(bool ok) {
  return *QUORVEL_TRY(low(ok)) + 2;
}
Result<int, HighError> high(bool ok) {
  return *QUORVEL_TRY(low(ok)) + 3;
}
Result<void, OuterError> outer(bool ok) {
  QUORVEL_TRY(high(ok));
  return {};
}

TEST(QuorvelTry, PassesTheValueOnOrLeavesWithTheErrorInTheFunctionsType) {
  EXPECT_EQ(same(true), 21);
  EXPECT_EQ(plain(true), 22);
  EXPECT_EQ(high(true), 23);
  EXPECT_TRUE(outer(true));

  EXPECT_EQ(same(false).error(), LowError{"disk full"});
  EXPECT_EQ(plain(false).error(), LowError{"disk full"});
  EXPECT_EQ(high(false).error().text, "high: disk full") << "through HighError's constructor";
  EXPECT_EQ(outer(false).error().text, "outer: high: disk full") << "through to_bridge";
}

}  // namespace
}  // namespace quorvel::util
