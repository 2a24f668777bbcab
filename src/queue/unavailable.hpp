#pragma once
// UnavailableQueue: stands in for the queue when it could not be opened at start-up. Every
// operation fails as unavailable, tracking refuses to start, and the checkpoint at quit
// succeeds without work.
#include "queue/capture_queue.hpp"

namespace quorvel::queue {

class UnavailableQueue final : public CaptureQueue {
 public:
  bool available() const override { return false; }
  StoreResult<CaptureSummary> insert(NewCapture) override { return fail(); }
  StoreResult<QueueStatus> status(const std::string&) override { return fail(); }
  StoreResult<void> checkpoint() override { return {}; }
  StoreResult<std::vector<CaptureSummary>> recent(const std::string&, const std::string&,
                                                  const RecentCapturesQuery&) override {
    return fail();
  }
  StoreResult<std::string> image(const std::string&, const std::string&) override { return fail(); }
  StoreResult<TimeToday> time_today(const std::string&, const std::string&, std::int64_t) override {
    return fail();
  }

 private:
  static std::unexpected<QueueStoreError> fail() {
    return std::unexpected(QueueStoreError::unavailable());
  }
};

}  // namespace quorvel::queue
