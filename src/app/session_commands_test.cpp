// The three session commands through the dispatcher, on an in-memory keychain.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "state/session.hpp"
#include "testing/fake_keychain.hpp"
#include "testing/log_capture.hpp"

namespace quorvel {
namespace {

const char* kSession =
    R"({"refreshToken":"rt-77c0ffee","refreshExpiresAt":"2030-01-01T00:00:00.000Z","email":"ada@example.com",)"
    R"("userId":"user-1","organisationId":"org-1","organisationName":"Engines","deviceId":"device-1"})";

class SessionCommands : public ::testing::Test {
 protected:
  SessionCommands() { core->sessions = std::make_shared<state::SessionStore>(keychain); }

  // "ok <result>" or "<CODE> <message>"
  std::string call(std::string_view cmd, const std::string& args) {
    auto answer = dispatcher.invoke_and_wait(cmd, json::Json::parse(args));
    if (auto* e = std::get_if<BridgeError>(&answer))
      return std::string(e->code_name()) + " " + e->message();
    if (auto* r = std::get_if<OrderedJson>(&answer)) return "ok " + r->dump();
    return "refused";
  }

  testing::LogCapture logs;
  std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
  util::WorkerPool pool{2};
  std::shared_ptr<Core> core = std::make_shared<Core>();
  CommandDispatcher dispatcher{core, pool};
};

TEST_F(SessionCommands, SaveLoadClearRoundTrip) {
  EXPECT_EQ(call("session_load", "{}"), "ok null");
  EXPECT_EQ(call("session_save", std::string(R"({"persist":true,"session":)") + kSession + "}"),
            "ok null");
  EXPECT_EQ(keychain->item, kSession);
  EXPECT_EQ(call("session_load", "{}"), std::string("ok ") + kSession);
  EXPECT_EQ(call("session_clear", "{}"), "ok null");
  EXPECT_FALSE(keychain->item);
  EXPECT_EQ(call("session_load", "{}"), "ok null");
  EXPECT_EQ(keychain->reads, 1);
}

TEST_F(SessionCommands, RefusalsAndTheirMessages) {
  struct Case {
    std::string cmd, args, answer;
  };
  const Case cases[] = {
      {"session_save", "{}", "INVALID_ARGUMENT `session` is required"},
      {"session_save", std::string(R"({"session":)") + kSession + "}",
       "INVALID_ARGUMENT `persist` is required"},
      {"session_save", R"({"persist":true,"session":{"refreshToken":"t"}})",
       "INVALID_ARGUMENT `session`: missing field `refreshExpiresAt`"},
      {"session_save", R"({"persist":"yes","session":)" + std::string(kSession) + "}",
       "INVALID_ARGUMENT `persist`: invalid type, expected a boolean"},
      {"session_save", R"({"persist":false,"session":["  ","","","u","o","","d"]})",
       "INVALID_ARGUMENT refreshToken is required"},
      {"session_save", R"({"persist":false,"session":["t","","","u","o","",""]})",
       "INVALID_ARGUMENT userId, organisationId and deviceId are required"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.answer) << c.args;
  EXPECT_EQ(keychain->writes + keychain->removes, 0);

  // a token of the wrong type: the kind of error, never the value
  auto answer =
      call("session_save", R"({"persist":true,"session":{"refreshToken":{"secret-918273":1}}})");
  EXPECT_NE(answer.find("invalid type"), std::string::npos);
  EXPECT_EQ(answer.find("918273"), std::string::npos);
}

TEST_F(SessionCommands, KeychainFailuresBecomeKeychainUnavailableAndClearNeverFails) {
  keychain->fail_read = testing::no_keychain();
  keychain->fail_write = testing::locked_keychain();
  keychain->fail_remove = testing::no_keychain();
  EXPECT_EQ(call("session_load", "{}"), "KEYCHAIN_UNAVAILABLE no keychain or secret service");
  EXPECT_EQ(call("session_save", std::string(R"({"persist":true,"session":)") + kSession + "}"),
            "KEYCHAIN_UNAVAILABLE the keychain is locked or can't be accessed");
  EXPECT_EQ(call("session_load", "{}"), std::string("ok ") + kSession);
  EXPECT_EQ(call("session_clear", "{}"), "ok null");
  EXPECT_EQ(logs.all_text().find("rt-77c0ffee"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
