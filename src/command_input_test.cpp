#include <gtest/gtest.h>

#include "commands.hpp"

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

}  // namespace
}  // namespace quorvel
