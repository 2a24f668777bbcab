// The queue commands answer from the signed-in user's captures only.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "queue/store.hpp"
#include "queue/test_support.hpp"
#include "queue/unavailable.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel {
namespace {

class QueueCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store =
        queue::QueueStore::open(tmp / "queue", std::make_shared<quorvel::testing::FakeClock>());
    ASSERT_TRUE(store);
    store_ = *store;
    core->queue = store_;
    auto mine = queue::test::make_capture("mine");
    auto theirs = queue::test::make_capture("theirs");
    theirs.user_id = "user-2";
    ASSERT_TRUE(store_->insert(mine));
    ASSERT_TRUE(store_->insert(theirs));
  }
  void sign_in(const std::string& user, const std::string& organisation = "org-1") {
    CoreAuth auth;
    auth.user_id = user;
    auth.organisation_id = organisation;
    core->credentials.set(auth);
  }
  std::string call(std::string_view cmd, const char* args) {
    auto answer = dispatcher.invoke_and_wait(cmd, json::Json::parse(args));
    if (auto* e = std::get_if<BridgeError>(&answer)) return e->to_json().dump();
    if (auto* ok = std::get_if<OrderedJson>(&answer)) return ok->dump();
    return "refused";
  }

  quorvel::testing::TempDir tmp;
  util::WorkerPool pool{1};
  std::shared_ptr<Core> core = std::make_shared<Core>();
  CommandDispatcher dispatcher{core, pool};
  std::shared_ptr<queue::QueueStore> store_;
};

constexpr const char* kRecent =
    R"({"query":{"projectId":"project-1","taskId":"task-1","since":0,"limit":10}})";

TEST_F(QueueCommands, WithoutCredentialsNothingIsShown) {
  EXPECT_EQ(call("queue_status", "{}"),
            R"({"pending":0,"uploading":0,"failed":0,"oldestPendingAt":null})");
  EXPECT_EQ(call("captures_recent", kRecent), "[]");
  EXPECT_EQ(call("capture_image", R"({"id":"mine"})"),
            R"({"code":"NOT_FOUND","message":"capture not in the queue"})");
}

TEST_F(QueueCommands, TheSignedInUserSeesOnlyTheirOwnCaptures) {
  sign_in("user-1");
  EXPECT_EQ(call("queue_status", "{}"),
            R"({"pending":1,"uploading":0,"failed":0,"oldestPendingAt":1700000000000})");
  auto recent = json::Json::parse(call("captures_recent", kRecent));
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["id"], "mine");
  EXPECT_EQ(recent[0]["status"], "pending");
  EXPECT_TRUE(call("capture_image", R"({"id":"mine"})").starts_with(R"("data:image/webp;base64,)"));
  EXPECT_EQ(call("capture_image", R"({"id":"theirs"})"),
            R"({"code":"NOT_FOUND","message":"capture not in the queue"})");
  EXPECT_EQ(call("captures_recent", R"({"query":{"projectId":"p","since":0}})"),
            R"({"code":"INVALID_ARGUMENT","message":"`query`: missing field `limit`"})");
}

// "All of today" lists every task's captures of the account: of this user, in this
// organisation; without "allTasks" the project is still required.
TEST_F(QueueCommands, AllTasksListsTheAccountsCapturesOfEveryTask) {
  auto other = queue::test::make_capture("other-task");
  other.project_id = "project-2";
  other.task_id = "task-9";
  ASSERT_TRUE(store_->insert(other));
  constexpr const char* kAll = R"({"query":{"allTasks":true,"since":0,"limit":10}})";
  struct Case {
    const char* user;
    const char* organisation;
    const char* args;
    std::vector<std::string> ids;
    const char* error;
  };
  const Case cases[] = {
      {"user-1", "org-1", kAll, {"other-task", "mine"}, nullptr},
      {"user-1", "org-1", kRecent, {"mine"}, nullptr},
      {"user-1", "org-2", kAll, {}, nullptr},
      {"user-2", "org-1", kAll, {"theirs"}, nullptr},
      {"user-1",
       "org-1",
       R"({"query":{"since":0,"limit":10}})",
       {},
       R"({"code":"INVALID_ARGUMENT","message":"`query`: missing field `projectId`"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.organisation + " " + c.args);
    sign_in(c.user, c.organisation);
    const std::string answer = call("captures_recent", c.args);
    if (c.error) {
      EXPECT_EQ(answer, c.error);
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& item : json::Json::parse(answer)) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(QueueCommands, AnUnavailableQueueAnswersInternal) {
  core->queue = std::make_shared<queue::UnavailableQueue>();
  sign_in("user-1");
  const std::string unavailable =
      R"({"code":"INTERNAL","message":"the capture queue could not be opened; restart the app"})";
  EXPECT_EQ(call("queue_status", "{}"), unavailable);
  EXPECT_EQ(call("captures_recent", kRecent), unavailable);
  EXPECT_EQ(call("capture_image", R"({"id":"mine"})"), unavailable);
  EXPECT_EQ(call("time_today", R"({"since":0})"), unavailable);
}

// Today's time is what the organisation will count: the account's captures since the given
// moment, uploaded or still waiting, never the ones refused for good.
TEST_F(QueueCommands, TimeTodaySumsTheAccountsCapturesThatCanStillBeDelivered) {
  constexpr std::int64_t kToday = 1'700'000'000'000;
  auto add = [&](const std::string& id, std::int64_t at, std::uint32_t minutes,
                 const std::string& organisation = "org-1") {
    auto c = queue::test::make_capture(id);
    c.captured_at = at;
    c.interval_minutes = minutes;
    c.organisation_id = organisation;
    ASSERT_TRUE(store_->insert(c));
  };
  add("uploaded", kToday + 1000, 7);
  add("refused", kToday + 2000, 5);
  add("elsewhere", kToday + 3000, 3, "org-2");
  add("yesterday", kToday - 86'400'000, 11);
  ASSERT_TRUE(store_->mark_done("uploaded"));
  ASSERT_TRUE(store_->mark_failed("refused", "PROJECT_NOT_FOUND"));

  struct Case {
    std::optional<std::pair<std::string, std::string>> who;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {std::pair{"user-1", "org-1"}, R"({"since":1700000000000})",
       R"({"minutes":17,"captures":2})"},  // "mine" (10, waiting) and "uploaded" (7)
      {std::pair{"user-1", "org-1"}, R"({"since":0})", R"({"minutes":28,"captures":3})"},
      {std::pair{"user-1", "org-2"}, R"({"since":0})", R"({"minutes":3,"captures":1})"},
      {std::pair{"user-2", "org-1"}, R"({"since":0})", R"({"minutes":10,"captures":1})"},
      {std::nullopt, R"({"since":0})", R"({"minutes":0,"captures":0})"},
      {std::pair{"user-1", "org-1"}, "{}",
       R"({"code":"INVALID_ARGUMENT","message":"`since` is required"})"},
      {std::pair{"user-1", "org-1"}, R"({"since":"today"})",
       R"({"code":"INVALID_ARGUMENT","message":"`since`: invalid type, expected i64"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who ? c.who->first + "/" + c.who->second : "signed out") + " " +
                 c.args);
    if (c.who) {
      sign_in(c.who->first, c.who->second);
    } else {
      core->credentials.set(std::nullopt);
    }
    EXPECT_EQ(call("time_today", c.args), c.answer);
  }
}

}  // namespace
}  // namespace quorvel
