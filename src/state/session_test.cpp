/*
 * Checks SessionStore and validate() against FakeKeychain, whose item, read/write/remove counters
 * and fail_read/fail_write/fail_remove errors the tests set directly. LogCapture records each log
 * event with its level, target, message and fields. The tests pin down when the store reads the
 * keychain and what a failed, unreadable or invalid item turns into. They also check that the
 * cache keeps a session the keychain refused, the exact validation messages and their order, and
 * that the token never reaches a log.
 */
#include "state/session.hpp"

#include <gtest/gtest.h>

#include "testing/fake_keychain.hpp"
#include "testing/log_capture.hpp"

namespace quorvel::state {
namespace {

using testing::FakeKeychain;
// The logger target session.cpp writes under; messages(kTarget) filters by it.
constexpr std::string_view kTarget = "quorvel_desktop_lib::state::session";
// Searched for in the captured log text to show the token never appears there.
constexpr std::string_view kToken = "rt-5f1c0ffee-secret";

StoredSession sample() {
  return {Secret(std::string(kToken)),
          "2030-01-01T00:00:00.000Z",
          "ada@example.com",
          "user-1",
          "org-1",
          "Analytical Engines",
          "device-1"};
}
// Exactly to_json(sample()).dump(): compact, with no spaces, and keys in the order to_json writes
// them.
const std::string kSampleJson =
    R"({"refreshToken":"rt-5f1c0ffee-secret","refreshExpiresAt":"2030-01-01T00:00:00.000Z",)"
    R"("email":"ada@example.com","userId":"user-1","organisationId":"org-1",)"
    R"("organisationName":"Analytical Engines","deviceId":"device-1"})";

class Session : public ::testing::Test {
 protected:
  // Declared before store, so it is built first and store is initialised from it.
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  SessionStore store{keychain};
  testing::LogCapture logs;
};

TEST(SessionValidation, MessagesInOrder) {
  struct Case {
    const char* name;
    void (*change)(StoredSession&);
    std::optional<std::string> error;
  };
  const std::string too_long(4097, 'x');
  static const std::string kExact(4096, 'x');
  static const std::string kLong(4097, 'x');
  // "é" is two bytes: the limit counts characters, not bytes
  static const std::string kExactWide = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "\u00e9";
    return s;
  }();
  // Each case edits a fresh sample(); error is the whole message validate() must return, or
  // nullopt when it must accept.
  const Case cases[] = {
      {"valid", [](StoredSession&) {}, std::nullopt},
      {"blank token", [](StoredSession& s) { s.refresh_token = Secret("   "); },
       "refreshToken is required"},
      {"blank token before blank ids",
       [](StoredSession& s) {
         // The token and a required id are both blank; only the token's message is returned, since
         // it is checked first.
         s.refresh_token = Secret("\t\n");
         s.user_id = "";
       },
       "refreshToken is required"},
      {"blank device", [](StoredSession& s) { s.device_id = " "; },
       "userId, organisationId and deviceId are required"},
      {"blank organisation", [](StoredSession& s) { s.organisation_id = ""; },
       "userId, organisationId and deviceId are required"},
      {"blank user (unicode space)", [](StoredSession& s) { s.user_id = "\u3000"; },
       "userId, organisationId and deviceId are required"},
      {"blank email, expiry and organisation name accepted",
       [](StoredSession& s) {
         // Only the token, userId, organisationId and deviceId must be non-blank.
         s.email = " ";
         s.refresh_expires_at = "";
         s.organisation_name = "";
       },
       std::nullopt},
      {"4096 characters", [](StoredSession& s) { s.organisation_name = kExact; }, std::nullopt},
      {"4096 two-byte characters", [](StoredSession& s) { s.email = kExactWide; }, std::nullopt},
      {"4097 characters", [](StoredSession& s) { s.organisation_name = kLong; },
       "a session field is too long"},
      {"4097-character token", [](StoredSession& s) { s.refresh_token = Secret(kLong); },
       "a session field is too long"},
      {"ids checked before lengths",
       [](StoredSession& s) {
         // The email alone would fail the length rule; the blank device id is reported instead.
         s.email = kLong;
         s.device_id = "";
       },
       "userId, organisationId and deviceId are required"},
  };
  for (const auto& c : cases) {
    auto s = sample();
    c.change(s);
    EXPECT_EQ(validate(s), c.error) << c.name;
  }
}

TEST_F(Session, PersistTrueKeepsTheCompactItemForTheNextRun) {
  // With persist true, the item must match kSampleJson byte for byte, and a store with an empty
  // cache must load it back equal to sample().
  ASSERT_TRUE(store.save(sample(), true));
  EXPECT_EQ(keychain->item, kSampleJson);

  SessionStore next_run(keychain);
  auto loaded = next_run.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());
  EXPECT_EQ(to_json(**loaded).dump(), kSampleJson);
}

TEST_F(Session, PersistFalseDeletesAKeptItemButAnswersTheSessionThisRun) {
  keychain->item = kSampleJson;  // kept by an earlier run
  auto other = sample();
  other.user_id = "user-2";
  // With persist false, the kept item is removed without a write; this run still answers the
  // session from the cache with no read, and a new store finds nothing.
  ASSERT_TRUE(store.save(other, false));
  EXPECT_FALSE(keychain->item);
  EXPECT_EQ(keychain->writes, 0);

  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->user_id, "user-2");
  EXPECT_EQ(keychain->reads, 0);

  SessionStore next_run(keychain);
  auto after_restart = next_run.load();
  ASSERT_TRUE(after_restart);
  EXPECT_FALSE(*after_restart);
}

TEST_F(Session, TwoLoadsReadTheKeychainOnce) {
  // Runs once with a kept item and once with none: after the first read, a session and an absence
  // are both cached.
  for (const auto& item : {std::optional<std::string>(kSampleJson), std::optional<std::string>()}) {
    keychain->item = item;
    keychain->reads = 0;
    SessionStore s(keychain);
    auto first = s.load();
    auto second = s.load();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->has_value(), item.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(keychain->reads, 1);
  }
}

TEST_F(Session, AFailedReadIsRetriedByTheNextLoad) {
  keychain->item = kSampleJson;
  // A locked keychain on read: load() returns the error and nothing is cached.
  keychain->fail_read = testing::locked_keychain();
  auto failed = store.load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_bridge(failed.error()), BridgeError(ErrorCode::KeychainUnavailable,
                                                   "the keychain is locked or can't be accessed"));

  keychain->fail_read.reset();
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());
  // Two reads, the failed one and the retry; a cached failure would have left 1.
  EXPECT_EQ(keychain->reads, 2);
}

TEST_F(Session, AnInvalidKeptItemIsRemovedWithItsWarning) {
  const std::string blank_token =
      R"({"refreshToken":"  ","refreshExpiresAt":"","email":"","userId":"u",)"
      R"("organisationId":"o","organisationName":"","deviceId":"d"})";
  const std::string long_field =
      R"({"refreshToken":"t","refreshExpiresAt":"","email":")" + std::string(4097, 'e') +
      R"(","userId":"u","organisationId":"o","organisationName":"","deviceId":"d"})";
  // Each item fails parsing, decoding or validate(): blank_token and long_field parse but break a
  // rule, while kSampleJson followed by more text fails parsing. All of them must take the
  // "invalid" path, not the "unreadable" one.
  const std::string items[] = {"{}",
                               "",
                               "   \n",
                               "not json",
                               blank_token,
                               long_field,
                               kSampleJson + " trailing",
                               kSampleJson + "{}",
                               R"({"refreshToken":7,"refreshExpiresAt":"","email":"","userId":"u",)"
                               R"("organisationId":"o","organisationName":"","deviceId":"d"})",
                               "[]",
                               "null"};
  for (const auto& item : items) {
    keychain->item = item;
    keychain->reads = 0;
    logs.reset();
    SessionStore s(keychain);
    auto loaded = s.load();
    ASSERT_TRUE(loaded) << item;
    EXPECT_FALSE(*loaded) << item;
    EXPECT_FALSE(keychain->item) << item;
    EXPECT_EQ(logs.messages(kTarget),
              std::vector<std::string>{"the kept session in the keychain was invalid; removing it"})
        << item;
    ASSERT_TRUE(s.load());  // known absent now: no second read
    EXPECT_EQ(keychain->reads, 1);
  }
}

TEST_F(Session, KeptItemExtrasAndSurroundingWhiteSpaceAreAccepted) {
  auto with_extra = kSampleJson;
  with_extra.insert(1, R"("future":{"a":1},)");
  // An unknown key and surrounding whitespace are allowed, and the item is not removed.
  keychain->item = " \n" + with_extra + "\n ";
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());
  EXPECT_TRUE(keychain->item);
}

TEST_F(Session, UnreadableKeptItemIsRemovedAndAFailedRemovalLogged) {
  struct Case {
    std::optional<std::string> item;
    std::optional<KeychainError> read_error;
  };
  // The first item fails the UTF-8 check and the second read fails with NotText; both take the
  // "unreadable" branch, and then the removal fails because fail_remove is set.
  const Case cases[] = {{std::string("{\"refreshToken\":\"\xff\xfe\"}"), std::nullopt},
                        {std::nullopt, KeychainError{KeychainError::Kind::NotText, {}}}};
  for (const auto& c : cases) {
    keychain->item = c.item;
    keychain->fail_read = c.read_error;
    keychain->fail_remove = testing::locked_keychain();
    logs.reset();
    SessionStore s(keychain);
    auto loaded = s.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    auto events = logs.events();
    // Exactly two warnings: the failed removal is logged, yet load() still succeeds with no
    // session.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "the kept session in the keychain was unreadable; removing it");
    EXPECT_EQ(events[1].message, "could not remove the unreadable kept session");
    EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"error", "the keychain is locked or can't be accessed"}}));
  }
}

TEST_F(Session, SaveWithTheKeychainLockedStillKeepsTheSessionForThisRun) {
  // The write fails, so save() returns the keychain's text and logs one warning whose fields
  // include persist as the text "true".
  keychain->fail_write = testing::locked_keychain();
  auto saved = store.save(sample(), true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_bridge(saved.error()), BridgeError(ErrorCode::KeychainUnavailable,
                                                  "the keychain is locked or can't be accessed"));
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Warn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "the keychain refused the session");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "the keychain is locked or can't be accessed"}, {"persist", "true"}}));

  // Answered from the cache that the failed save still filled, so no read happens.
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());
  EXPECT_EQ(keychain->reads, 0);
  EXPECT_EQ(logs.all_text().find(kToken), std::string::npos);
}

TEST_F(Session, AnInvalidSaveTouchesNeitherCacheNorKeychain) {
  keychain->item = kSampleJson;
  auto bad = sample();
  // A blank device id fails validate() for both values of persist.
  bad.device_id = "";
  for (bool persist : {true, false}) {
    auto saved = store.save(bad, persist);
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_bridge(saved.error()),
              BridgeError(ErrorCode::InvalidArgument,
                          "userId, organisationId and deviceId are required"));
  }
  EXPECT_EQ(keychain->writes + keychain->removes, 0);
  auto loaded = store.load();  // still not read yet: the kept item is answered
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());
}

TEST_F(Session, ClearForgetsAndLogsOnlyAFailedDelete) {
  keychain->item = kSampleJson;
  store.clear();
  EXPECT_FALSE(keychain->item);
  store.clear();  // no item: nothing to say
  EXPECT_TRUE(logs.events().empty());
  // clear() left the cache Absent, so load() answers from it with no read.
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(keychain->reads, 0);

  ASSERT_TRUE(store.save(sample(), true));
  // After a successful save, a failing removal makes clear() log exactly once, with the keychain's
  // text.
  keychain->fail_remove = testing::locked_keychain();
  store.clear();
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not delete the kept session from the keychain");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"error", "the keychain is locked or can't be accessed"}}));
  // The cache was set to Absent before the removal failed, so load() still answers nothing.
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST(KeychainErrorText, EachConditionKeepsItsText) {
  using K = KeychainError::Kind;
  // The attribute kinds show their detail after a colon; the other kinds are given none.
  const std::pair<KeychainError, const char*> cases[] = {
      {{K::Unavailable, {}}, "no keychain or secret service"},
      {{K::Inaccessible, {}}, "the keychain is locked or can't be accessed"},
      {{K::NoEntry, {}}, "no keychain entry"},
      {{K::NotText, {}}, "the keychain entry is not text"},
      {{K::AttributeTooLong, "account"}, "keychain attribute too long: account"},
      {{K::AttributeInvalid, "service"}, "keychain attribute invalid: service"},
      {{K::Ambiguous, {}}, "several keychain entries match"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace quorvel::state
