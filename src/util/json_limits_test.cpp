/*
 * Checks that parse_bounded refuses over-long, too-deep and malformed text at the default bounds,
 * keeps the shallow members of a deep object, and that nests_deeper_than counts levels of an
 * in-memory value correctly at those bounds.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace quorvel::json {
namespace {

// nested(3) is "[[[]]]": each bracket pair is one level.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseBounded, RefusesNestingPastTheBoundWhileParsing) {
  struct Case {
    std::string text;
    std::optional<ParseError::Kind> error;
  };
  // The object wrapper counts as a level, so 63 arrays under "a" pass and 64 fail.
  const Case cases[] = {
      {nested(kMaxNesting), std::nullopt},
      {nested(kMaxNesting + 1), ParseError::Kind::TooDeep},
      {nested(100'000), ParseError::Kind::TooDeep},
      {R"({"a":)" + nested(kMaxNesting - 1) + "}", std::nullopt},
      {R"({"a":)" + nested(kMaxNesting) + "}", ParseError::Kind::TooDeep},
      {std::string(100'000, '['), ParseError::Kind::TooDeep},  // and never closed
      {"[1,", ParseError::Kind::NotJson},
      {std::string(kMaxMessageBytes + 1, ' '), ParseError::Kind::TooLong},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bounded(c.text);
    if (!c.error) {
      EXPECT_TRUE(parsed) << c.text.substr(0, 80);
      continue;
    }
    ASSERT_FALSE(parsed) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error().kind, *c.error) << c.text.substr(0, 80);
  }
}

TEST(ParseBounded, KeepsTheShallowMembersOfADeepObject) {
  // args and deep are dropped whole, deep even though its first levels are shallow; members after
  // them still parse.
  auto parsed = parse_bounded(R"({"id":7,"cmd":"x","args":)" + nested(100'000) +
                              R"(,"deep":{"a":)" + nested(100) + R"(},"after":[1]})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "the message nests deeper than 64 levels");
  EXPECT_EQ(parsed.error().shallow_members, Json::parse(R"({"id":7,"cmd":"x","after":[1]})"));
}

TEST(ParseBounded, NestingIsCountedWithoutRecursion) {
  auto deep = Json::array();
  Json* at = &deep;
  // 100001 nested arrays built without the parser, so only the walk's own bound is tested.
  for (int i = 0; i < 100'000; ++i) at = &at->emplace_back(Json::array());
  EXPECT_TRUE(nests_deeper_than(deep, kMaxNesting));
  EXPECT_FALSE(nests_deeper_than(*parse_bounded(nested(kMaxNesting)), kMaxNesting));
  EXPECT_TRUE(nests_deeper_than(Json::parse(nested(kMaxNesting + 1)), kMaxNesting));
  // A scalar never nests, even against a limit of 0.
  EXPECT_FALSE(nests_deeper_than(Json(5), 0));
}

}  // namespace
}  // namespace quorvel::json
