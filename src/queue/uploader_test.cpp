#include "queue/uploader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "queue/sqlite.hpp"
#include "queue/upload_test_support.hpp"

namespace quorvel::queue {
namespace {

using End = UploadPass::End;

class UploaderTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    clock = std::make_shared<quorvel::testing::FakeClock>(util::now_ms());
    auto opened = QueueStore::open(dir / "queue", clock);
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
    auto sink = std::make_shared<EventSink>();
    sink->set_delivery(events);
    uploader = std::make_unique<Uploader>(store, std::make_shared<ApiClient>(http, true), network,
                                          clock, sink);
    uploader->set_authentication(auth);
  }

  std::string queue_capture(std::int64_t captured_at) {
    auto inserted = store->insert(capture_at(captured_at));
    EXPECT_TRUE(inserted) << inserted.error().display();
    return inserted ? inserted->id : std::string();
  }
  CaptureRecord row(const std::string& id) {
    auto r = store->get(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CaptureRecord{};
  }
  std::vector<std::string> token_requests() {
    std::vector<std::string> reasons;
    for (const auto& p : events->take("quorvel://auth-token-needed"))
      reasons.push_back(p["reason"]);
    return reasons;
  }
  static constexpr const char* kCreate = "POST /api/v1/organisations/*/activities";

  quorvel::testing::TempDir dir;
  std::shared_ptr<quorvel::testing::FakeClock> clock;
  std::shared_ptr<QueueStore> store;
  std::shared_ptr<test::FakeConnectivity> network = std::make_shared<test::FakeConnectivity>();
  std::shared_ptr<test::Events> events = std::make_shared<test::Events>();
  std::unique_ptr<Uploader> uploader;
};

TEST_F(UploaderTest, DeliversPendingCapturesOldestFirstWithTheirImages) {
  const std::int64_t now = clock->now_ms();
  const std::string later = queue_capture(now - 1'000);
  const std::string earlier = queue_capture(now - 60'000);
  events->take();

  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  auto held = activities();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held.count(earlier));
  EXPECT_EQ(row(earlier).state, CaptureState::Done);
  // the interface saw it go up and arrive, each time with the queue's new counts
  std::vector<std::string> seen;
  for (auto& [name, payload] : events->take())
    seen.push_back(name == "quorvel://capture" ? name + " " + payload["status"].get<std::string>()
                                               : name);
  EXPECT_EQ(seen, (std::vector<std::string>{"quorvel://capture uploading", "quorvel://queue",
                                            "quorvel://capture uploaded", "quorvel://queue"}));

  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(uploader->pass(), UploadPass{End::Idle});
  held = activities();
  ASSERT_EQ(held.size(), 2u);
  for (const auto& id : {earlier, later}) {
    EXPECT_EQ(held[id]["state"], "complete");
    const CaptureRecord r = row(id);
    for (auto variant : kVariants) {
      std::string queued;
      ASSERT_FALSE(util::read_file(store->image_path(id, variant, r.content_type), queued));
      EXPECT_EQ(
          control_bytes("/activities/" + id + "/images/" + std::string(variant_name(variant))),
          queued);
    }
  }
}

TEST_F(UploaderTest, ARetryScheduledFarAheadIsTakenAtOnceAfterTheClockWentBack) {
  const std::string id = queue_capture(clock->now_ms());
  ASSERT_TRUE(store->mark_retry(id, 1, clock->now_ms() + 3 * 3'600'000, "earlier failure"));
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(row(id).state, CaptureState::Done);
}

// Each failure pushes the capture further out; the server's own delay wins when longer.
TEST_F(UploaderTest, RetrySchedule) {
  // hours pass on this clock; the server still takes the token by its own clock
  CoreAuth lasting = auth;
  lasting.expires_at = clock->now_ms() + 86'400'000;
  uploader->set_authentication(lasting);
  const std::string id = queue_capture(clock->now_ms());
  struct Step {
    json::Json fault;
    std::int64_t delay;
  };
  const std::vector<Step> steps = {
      {{{"status", 500}}, 30'000},
      {{{"status", 429}, {"retryAfter", 3000}}, 3'000'000},
      {{{"drop", true}, {"count", 10}}, 600'000},
      {{{"status", 503}, {"code", std::string(500, 'E')}}, 1'800'000},
      {{{"status", 503}}, 1'800'000},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    json::Json spec = steps[i].fault;
    spec["route"] = kCreate;
    fault(spec);
    const std::int64_t before = clock->now_ms();
    EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
    clear_faults();
    const CaptureRecord r = row(id);
    EXPECT_EQ(r.state, CaptureState::RetryWaiting);
    EXPECT_EQ(r.attempts, i + 1);
    EXPECT_EQ(r.retry_at, before + steps[i].delay);
    // nothing is due until then, and the driver sleeps until exactly that moment
    auto idle = uploader->pass();
    EXPECT_EQ(idle, (UploadPass{End::Idle, before + steps[i].delay}));
    EXPECT_EQ(wait_after(idle, clock->now_ms()).count(),
              std::min<std::int64_t>(steps[i].delay, 60'000));
    if (i == 2) {
      EXPECT_EQ(network->wakes.load(), 1);  // a dropped connection: the monitor checks at once
    }
    if (i == 3) {
      // a long server error is stored cut to 200 characters
      ASSERT_TRUE(r.last_error);
      EXPECT_EQ(r.last_error->size(), 200u);
      EXPECT_TRUE(r.last_error->starts_with("server error (EEEE"));
    }
    clock->advance(steps[i].delay);
  }
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(row(id).state, CaptureState::Done);
}

TEST_F(UploaderTest, AMissingImageFailsForGoodAndKeepsItsRow) {
  const std::string id = queue_capture(clock->now_ms());
  const CaptureRecord r = row(id);
  std::filesystem::remove(store->image_path(id, ImageVariant::Thumb, r.content_type));
  events->take();
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(row(id).state, CaptureState::Failed);
  EXPECT_EQ(row(id).last_error, "the images are no longer on this computer");
  EXPECT_TRUE(activities().empty());
  auto captures = events->take("quorvel://capture");
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0]["status"], "failed");
}

// A row whose id climbs out of the images folder (written by something other than the queue)
// is never read from disk nor sent: it fails for good, saying why.
TEST_F(UploaderTest, AnIdThatIsNoCaptureIdNeverBecomesAPath) {
  const std::string id = queue_capture(clock->now_ms());
  const CaptureRecord r = row(id);
  // a folder beside the queue with images of the sizes the row announces
  const auto outside = dir / "outside";
  std::filesystem::create_directories(outside);
  for (auto variant : kVariants) {
    const auto image = store->image_path(id, variant, r.content_type);
    std::filesystem::copy_file(image, outside / image.filename());
  }
  const std::string hostile = "../../outside";
  {
    auto db = sql::Database::open(dir / "queue" / "queue.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE captures SET id = '" + hostile + "' WHERE id = '" + id + "'"));
  }
  // a harmless fault on the create route counts the requests that reach it
  fault({{"route", kCreate}, {"delayMs", 1}});
  events->take();
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(row(hostile).state, CaptureState::Failed);
  EXPECT_EQ(row(hostile).last_error, "the capture id is not valid");
  EXPECT_EQ(control("GET", "/faults")["data"][0]["applied"], 0);
  EXPECT_TRUE(activities().empty());
}

TEST_F(UploaderTest, ARefusedTokenStopsUploadsUntilNewCredentials) {
  const std::string id = queue_capture(clock->now_ms());
  events->take();
  fault({{"route", kCreate}, {"status", 401}, {"code", "AUTH_TOKEN_INVALID"}});
  EXPECT_EQ(uploader->pass(), UploadPass{End::WaitingForToken});
  EXPECT_EQ(row(id).state, CaptureState::Pending);
  EXPECT_EQ(row(id).attempts, 0u);
  EXPECT_EQ(token_requests(), std::vector<std::string>{"rejected"});

  // no request goes out while the refused token is all there is
  EXPECT_EQ(uploader->pass(), UploadPass{End::WaitingForToken});
  EXPECT_EQ(uploader->pass(), UploadPass{End::WaitingForToken});
  EXPECT_TRUE(token_requests().empty());
  EXPECT_TRUE(activities().empty());

  uploader->set_authentication(sign_in());
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(row(id).state, CaptureState::Done);
}

TEST_F(UploaderTest, TokenExpiryIsAskedForOnce) {
  const std::string first = queue_capture(clock->now_ms() - 2'000);
  const std::string second = queue_capture(clock->now_ms() - 1'000);
  CoreAuth soon = auth;
  soon.expires_at = clock->now_ms() + 30'000;
  uploader->set_authentication(soon);
  events->take();
  // 30 s left: asked once, and the token is still used
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(uploader->pass(), UploadPass{End::Processed});
  EXPECT_EQ(token_requests(), std::vector<std::string>{"expiring"});
  EXPECT_EQ(row(first).state, CaptureState::Done);
  EXPECT_EQ(row(second).state, CaptureState::Done);

  // expired: asked once, nothing sent
  const std::string third = queue_capture(clock->now_ms());
  clock->advance(31'000);
  EXPECT_EQ(uploader->pass(), UploadPass{End::WaitingForToken});
  EXPECT_EQ(uploader->pass(), UploadPass{End::WaitingForToken});
  EXPECT_EQ(token_requests(), std::vector<std::string>{"missing"});
  EXPECT_EQ(row(third).state, CaptureState::Pending);
}

TEST_F(UploaderTest, OfflineOrSignedOutSendsNothing) {
  const std::string id = queue_capture(clock->now_ms());
  network->online = false;
  const auto offline = uploader->pass();
  EXPECT_EQ(offline, UploadPass{End::Offline});
  EXPECT_EQ(wait_after(offline, clock->now_ms()).count(), 60'000);
  uploader->set_authentication(std::nullopt);
  network->online = true;
  EXPECT_EQ(uploader->pass(), UploadPass{End::NoSession});
  EXPECT_TRUE(activities().empty());
  EXPECT_EQ(row(id).state, CaptureState::Pending);
}

// A sign-in as someone else while a capture is on its way: it goes back to pending and is not
// confirmed under the new session.
TEST_F(UploaderTest, ASessionChangeMidwayPutsTheCaptureBack) {
  const std::string id = queue_capture(clock->now_ms());
  fault({{"route", kCreate}, {"delayMs", 800}});
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CoreAuth someone_else = auth;
    someone_else.user_id = "another-user";
    uploader->set_authentication(someone_else);
  });
  EXPECT_EQ(uploader->pass(), UploadPass{End::Idle});
  other.join();
  EXPECT_EQ(row(id).state, CaptureState::Pending);
  EXPECT_EQ(activities()[id]["state"], "awaiting_images");
}

// The queue refuses to record how an upload ended (the disk full, the database held by
// another program): the next pass records it, without sending the capture again, and
// without a restart of the program.
TEST_F(UploaderTest, AnUnrecordedResultIsRecordedOnTheNextPass) {
  struct Case {
    const char* name;
    const char* refused_state;  // the write of this state fails once
    CaptureState recorded;
  };
  for (const Case& c : {Case{"delivered", "done", CaptureState::Done},
                        Case{"to be retried", "retry_waiting", CaptureState::RetryWaiting}}) {
    SCOPED_TRACE(c.name);
    const std::string id = queue_capture(util::now_ms());  // the server's time: this clock moves
    if (c.recorded == CaptureState::RetryWaiting)
      fault({{"route", "PUT /storage/**"}, {"status", 503}});
    auto other = sql::Database::open(dir / "queue" / "queue.sqlite3");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON captures WHEN "
                                        "NEW.state = '") +
                            c.refused_state + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_EQ(uploader->pass(), UploadPass{End::QueueError});
    ASSERT_TRUE(other->exec("DROP TRIGGER refuse"));

    EXPECT_EQ(uploader->pass().end, End::Processed);
    EXPECT_EQ(row(id).state, c.recorded);
    EXPECT_EQ(activities()[id]["createRequests"], 1) << "sent once";
    clock->advance(3'600'000);
    auth.expires_at += 3'600'000;
    uploader->set_authentication(auth);
    EXPECT_EQ(uploader->pass().end, c.recorded == CaptureState::Done ? End::Idle : End::Processed);
    EXPECT_EQ(row(id).state, CaptureState::Done);
  }
}

}  // namespace
}  // namespace quorvel::queue
