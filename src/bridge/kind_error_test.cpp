/*
 * Checks KindError through ToyError, whose four rows cover fixed text, a prefix, a placeholder in
 * mid-text and a placeholder alone. It also checks at compile time that rows_in_kind_order accepts
 * rows in enum order and rejects shuffled ones.
 */
#include "bridge/kind_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvel {
namespace {

enum class ToyKind : std::uint8_t { Fixed, Prefixed, Inside, Alone };

class ToyError : public KindError<ToyError, ToyKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Fixed, "fixed", "the toy broke", ErrorCode::Internal},
      {Kind::Prefixed, "prefixed", "toy error: {}", ErrorCode::NotFound},
      {Kind::Inside, "inside", "the toy {} broke", ErrorCode::Unsupported},
      {Kind::Alone, "alone", "{}", ErrorCode::InvalidArgument},
  };
  using KindError::KindError;
};

// Prefixed (value 1) sits at index 0, so the order check must fail.
constexpr KindRow<ToyKind> kShuffled[] = {
    {ToyKind::Prefixed, "prefixed", "", ErrorCode::Internal},
    {ToyKind::Fixed, "fixed", "", ErrorCode::Internal},
};
static_assert(rows_in_kind_order(ToyError::kRows));
static_assert(!rows_in_kind_order(kShuffled));

TEST(KindError, EachKindIsItsRow) {
  struct Case {
    ToyError error;
    const char* code;
    const char* display;
    ErrorCode bridge;
  };
  // The cases cover a Fixed row that ignores its message, an empty message that leaves "toy error:
  // ", and braces inside a message that stay as they are, because only the row's text is searched
  // for "{}".
  const Case cases[] = {
      {{ToyKind::Fixed, "not shown"}, "fixed", "the toy broke", ErrorCode::Internal},
      {{ToyKind::Prefixed, "no wheel"}, "prefixed", "toy error: no wheel", ErrorCode::NotFound},
      {{ToyKind::Prefixed, ""}, "prefixed", "toy error: ", ErrorCode::NotFound},
      {{ToyKind::Inside, "car"}, "inside", "the toy car broke", ErrorCode::Unsupported},
      {{ToyKind::Alone, "a {} rule"}, "alone", "a {} rule", ErrorCode::InvalidArgument},
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected display text of the case.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.bridge_code(), c.bridge);
    EXPECT_EQ(c.error.to_bridge(), BridgeError(c.bridge, c.display));
    // The free to_bridge is a friend defined inside KindError, found by argument-dependent lookup
    // through ToyError's base class.
    EXPECT_EQ(to_bridge(c.error), c.error.to_bridge()) << "the free one QUORVEL_TRY finds";
  }
}

}  // namespace
}  // namespace quorvel
