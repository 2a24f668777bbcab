// The three queue commands answer from the signed-in user's captures only.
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
  void sign_in(const std::string& user) {
    CoreAuth auth;
    auth.user_id = user;
    auth.organisation_id = "org-1";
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

TEST_F(QueueCommands, AnUnavailableQueueAnswersInternal) {
  core->queue = std::make_shared<queue::UnavailableQueue>();
  sign_in("user-1");
  const std::string unavailable =
      R"({"code":"INTERNAL","message":"the capture queue could not be opened; restart the app"})";
  EXPECT_EQ(call("queue_status", "{}"), unavailable);
  EXPECT_EQ(call("captures_recent", kRecent), unavailable);
  EXPECT_EQ(call("capture_image", R"({"id":"mine"})"), unavailable);
}

}  // namespace
}  // namespace quorvel
