#pragma once
// The uploader: moves captures from the queue store to the organisation's API, one at a time,
// through create → the three image PUTs → confirm. It records every result in the store (done,
// retry later on a growing schedule, failed for good), tells the interface through events, and
// asks the interface for a fresh access token when the one it holds is missing, about to
// expire or refused.
//
// `pass()` is one round; the driver thread runs passes and sleeps until the next capture is
// due, a wake-up (new capture, new credentials, the network back) or at most a minute.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "queue/api.hpp"
#include "queue/store.hpp"
#include "queue/upload_ports.hpp"
#include "util/clock.hpp"
#include "util/loop.hpp"

namespace quorvel::queue {

inline constexpr std::int64_t kPurgeEveryMs = 600'000;
inline constexpr std::int64_t kDueHorizonMs =
    5'400'000;  // a retry this far ahead: the clock went back
inline constexpr std::int64_t kExpiringMs = 60'000;
inline constexpr std::int64_t kIdleWaitMs = 60'000;
inline constexpr std::size_t kStoredErrorChars = 200;

// The smallest delay before the n-th retry of a capture.
std::int64_t retry_backoff_ms(std::uint32_t attempts);

// Largest image the API accepts per variant.
std::int64_t max_image_bytes(ImageVariant variant);

struct UploadPass {
  enum class End : std::uint8_t {
    Processed,
    Idle,
    NoSession,
    WaitingForToken,
    Offline,
    QueueError
  };
  End end = End::Idle;
  std::optional<std::int64_t> retry_at{};  // Idle: the earliest scheduled retry
  bool operator==(const UploadPass&) const = default;
};

// How long the driver waits after a pass that ended so.
std::chrono::milliseconds wait_after(const UploadPass& pass, std::int64_t now);

class Uploader final : public UploaderHandle {
 public:
  Uploader(std::shared_ptr<QueueStore> store, std::shared_ptr<ApiClient> api,
           std::shared_ptr<ConnectivityHandle> network, std::shared_ptr<const Clock> clock,
           std::shared_ptr<EventSink> events);
  ~Uploader() override;  // stops the driver
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  void set_authentication(std::optional<CoreAuth> auth) override;
  void wake() override { driver_.wake(); }

  // Starts the driver thread (once).
  void start() { driver_.start(); }

  // One round: purge when due, pick the next due capture, deliver it, record the result.
  UploadPass pass();

 private:
  enum class TokenReason : std::uint8_t { Missing, Expiring, Rejected };
  struct Slot {
    std::optional<CoreAuth> auth;
    bool token_refused = false;
    std::optional<std::pair<TokenReason, std::int64_t>> last_request;
  };

  void purge_if_due(std::int64_t now);
  // Sends "quorvel://auth-token-needed" unless this reason and expiry were already sent.
  void request_token(TokenReason reason, std::int64_t expires_at);
  UploadOutcome deliver(const CoreAuth& auth, const CaptureRecord& capture);
  bool same_session(const CoreAuth& auth);
  // Changes the state and tells the interface when what it shows changed.
  StoreResult<void> set_state(const CaptureRecord& capture, CaptureState state);
  UploadPass record(const CoreAuth& auth, const CaptureRecord& capture,
                    const UploadOutcome& outcome);
  // Reads the capture back and sends its summary and the queue's status when its shown status
  // changed from `before` (or it waits for a retry).
  void announce(const std::string& capture_id, const std::string& user_id, CaptureState before,
                CaptureState after);

  std::shared_ptr<QueueStore> store_;
  std::shared_ptr<ApiClient> api_;
  // not owned: the monitor's listener may hold the last reference to the uploader
  std::weak_ptr<ConnectivityHandle> network_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<EventSink> events_;
  std::mutex mutex_;  // the slot: copies and comparisons only, never across a request
  Slot slot_;
  std::atomic<std::int64_t> last_purge_{-1};
  // A result the store could not record (the disk full, the database held by another
  // program): the capture sits in a sending state that no pass picks up, so the next pass
  // records it before anything else. Only pass() touches it.
  struct Unrecorded {
    CoreAuth auth;
    CaptureRecord capture;
    UploadOutcome outcome;
  };
  std::optional<Unrecorded> unrecorded_;
  // The state the capture in hand has in the store, as this uploader last wrote it (still so
  // while a result waits to be recorded): the uploader alone moves a capture it holds, so the
  // events compare with it instead of reading the row before each change. Only pass() and what
  // it calls touch it.
  CaptureState held_state_ = CaptureState::Pending;
  util::LoopDriver driver_;  // last: stopped before anything it uses goes away
};

}  // namespace quorvel::queue
