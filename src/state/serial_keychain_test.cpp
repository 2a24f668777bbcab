/*
 * Drives SerialKeychain over GatedKeychain, whose writes can be held at a gate so that a save
 * outlasts the 100 ms bound. Each test holds the gate and makes calls that time out. It then
 * releases the gate, drains the queue with wait_for_the_queue and checks the inner item and write
 * count. The rules checked are that a save reported as failed leaves no item behind, a queued save
 * that never started never runs, and a removal still runs. A fresh SessionStore over the same
 * inner keychain then plays the next start.
 */
#include "state/serial_keychain.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "state/session.hpp"
#include "testing/log_capture.hpp"

namespace quorvel::state {
namespace {

using namespace std::chrono_literals;

// One in-memory item; its writes wait at a gate while it is held, like a keyring daemon
// that was stopped in the middle of a save.
class GatedKeychain final : public Keychain {
 public:
  KeychainResult<std::optional<Secret>> read() override {
    std::lock_guard lock(mutex_);
    if (!item_) return std::optional<Secret>{};
    return std::optional<Secret>(Secret(*item_));
  }
  KeychainResult<void> write(const Secret& data) override {
    std::unique_lock lock(mutex_);
    // The worker thread blocks here while held_, before the write is counted, so a stalled save
    // has started but not finished; release() wakes it and the write then lands late.
    gate_.wait(lock, [&] { return !held_; });
    ++writes_;
    item_ = data.expose();
    return {};
  }
  KeychainResult<void> remove() override {
    std::lock_guard lock(mutex_);
    ++removes_;
    item_.reset();
    return {};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }
  std::optional<std::string> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_;
  bool held_ = false;
  std::optional<std::string> item_;
  int writes_ = 0, removes_ = 0;
};

// Each call carries its own token with the "rt-" prefix, so the log check below can spot any leak
// of it.
StoredSession session(std::string token) {
  return {Secret(std::move(token)),
          "2030-01-01T00:00:00.000Z",
          "ada@example.com",
          "user-1",
          "org-1",
          "Analytical Engines",
          "device-1"};
}

// Operations run in order: once a read answers, everything asked before it has run.
void wait_for_the_queue(SerialKeychain& keychain) {
  // A read that outlasts the bound fails, so the loop retries until one answers; 20 s caps a hang.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!keychain.read()) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST(SerialKeychain, WhatTheUserAskedLastRemainsAfterAStalledSave) {
  struct Case {
    const char* name;
    bool clear_after;  // session_clear while the keychain is stalled
    bool second_save;  // another session_save while the keychain is stalled
    std::optional<std::string> item_before;
  };
  const Case cases[] = {
      {"a save that timed out, then a clear", true, false, std::nullopt},
      {"a save that timed out over a kept session, then a clear", true, false, "old"},
      {"a save that timed out, nothing after", false, false, std::nullopt},
      {"two saves that timed out", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto inner = std::make_shared<GatedKeychain>();
    if (c.item_before) {
      // Written straight to the inner keychain, so writes() already counts 1 before the
      // SerialKeychain exists.
      ASSERT_TRUE(inner->write(Secret(*c.item_before)));
    }
    auto keychain = std::make_shared<SerialKeychain>(inner, 100ms);
    SessionStore store(keychain);

    inner->hold();
    auto saved = store.save(session("rt-first"), /*persist=*/true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_bridge(saved.error()),
              BridgeError(ErrorCode::KeychainUnavailable, "no keychain or secret service"));
    if (c.second_save) {
      EXPECT_FALSE(store.save(session("rt-second"), true));
    }
    if (c.clear_after) store.clear();  // never fails, even while the keychain is stalled
    inner->release();
    wait_for_the_queue(*keychain);

    EXPECT_EQ(inner->item(), std::nullopt) << "a save reported as failed took effect";
    // Example: with "old" kept first, 1 direct write plus the stalled "rt-first" makes 2; a queued
    // "rt-second" that ran would make 3.
    EXPECT_EQ(inner->writes(), (c.item_before ? 1 : 0) + 1)
        << "a timed-out save that never started ran";
    // A new SerialKeychain and SessionStore with an empty cache, so load() reads the inner item as
    // a later start would.
    SessionStore next_start(std::make_shared<SerialKeychain>(inner, 1s));
    auto loaded = next_start.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::nullopt);
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.message.find("rt-"), std::string::npos);
      for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("rt-"), std::string::npos);
    }
  }
}

TEST(SerialKeychain, ASaveAfterTheStallWinsAndRemovalsAreNeverDropped) {
  auto inner = std::make_shared<GatedKeychain>();
  auto keychain = std::make_shared<SerialKeychain>(inner, 100ms);
  inner->hold();
  // The write starts, sticks at the gate and is reported failed after 100 ms; the remove then
  // queues behind it.
  EXPECT_FALSE(keychain->write(Secret(std::string("first"))));
  EXPECT_FALSE(keychain->remove());  // timed out, still queued
  inner->release();
  wait_for_the_queue(*keychain);
  EXPECT_EQ(inner->item(), std::nullopt);
  // Asked after the late write was undone, this write finishes within the bound and is left in
  // place.
  ASSERT_TRUE(keychain->write(Secret(std::string("second"))));
  EXPECT_EQ(inner->item(), "second");
}

}  // namespace
}  // namespace quorvel::state
