#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "bridge/records.hpp"
#include "state/session.hpp"

namespace quorvel {
namespace {

// A front that parsed a deep value itself still cannot hand it to a command body.
TEST(CommandLimits, ArgumentsNestedTooDeepAreRefusedBeforeAnyBodyRuns) {
  util::WorkerPool pool{1};
  CommandDispatcher dispatcher{std::make_shared<Core>(), pool};
  json::Json args = json::Json::object();
  json::Json* at = &args["request"];
  for (int i = 0; i < 100'000; ++i) at = &(*at = json::Json::array()).emplace_back();
  auto answer = dispatcher.invoke_and_wait("tracker_start", std::move(args));
  auto* error = std::get_if<BridgeError>(&answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(error->message(), "the arguments nest deeper than 64 levels");
}

// A value may contain anything, ", expected" included: the message is the kind of error and
// the expected type, nothing of what was sent.
TEST(CommandInput, DecodingMessagesNeverQuoteTheValue) {
  struct Case {
    const char* key;
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"auth", R"({"auth":{"accessToken":"t","expiresAt":"pre, expected ACCESS-TOKEN-abc"}})",
       "`auth`: invalid type, expected i64"},
      {"auth", R"({"auth":{"accessToken":"t","expiresAt":-1.5e300}})",
       "`auth`: invalid type, expected i64"},
      {"session", R"({"session":{"refreshToken":{"x":"REFRESH-abc, expected"}}})",
       "`session`: invalid type, expected a string"},
      {"reason", R"({"reason":"user`, expected one of `SECRET-abc"})",
       "`reason`: unknown variant, expected one of `user`, `task-change`, `sign-out`, "
       "`update-required`, `quit`, `captures-refused`"},
  };
  for (const auto& c : cases) {
    const auto args = json::Json::parse(c.args);
    std::string message;
    if (std::string_view(c.key) == "auth") {
      message = decode_arg<CoreAuth>(args, c.key).error().message();
    } else if (std::string_view(c.key) == "session") {
      message = decode_arg<state::StoredSession>(args, c.key).error().message();
    } else {
      message = decode_arg<StopReason>(args, c.key).error().message();
    }
    EXPECT_EQ(message, c.message) << c.args;
  }
}

}  // namespace
}  // namespace quorvel
