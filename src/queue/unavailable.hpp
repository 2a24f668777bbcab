#pragma once
// UnavailableQueue: stands in for the queue when it could not be opened at start-up. Every
// operation fails with INTERNAL "the capture queue could not be opened; restart the app",
// tracking refuses to start, and the checkpoint at quit succeeds without work.
#include "queue/capture_queue.hpp"

namespace quorvel::queue {

inline constexpr std::string_view kQueueUnavailableMessage =
    "the capture queue could not be opened; restart the app";

class UnavailableQueue final : public CaptureQueue {
 public:
  BridgeResult<CaptureSummary> insert(NewCapture capture) override;
  BridgeResult<QueueStatus> status(const std::string& user_id) override;
  BridgeResult<std::vector<CaptureSummary>> recent(const std::string& user_id,
                                                   const RecentCapturesQuery& query) override;
  BridgeResult<std::string> image(const std::string& user_id,
                                  const std::string& capture_id) override;
  BridgeResult<void> checkpoint() override { return {}; }
  bool available() const override { return false; }
};

}  // namespace quorvel::queue
