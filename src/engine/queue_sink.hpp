#pragma once
// The capture queue as the engine's capture sink.
#include <memory>

#include "engine/ports.hpp"
#include "queue/capture_queue.hpp"

namespace quorvel::engine {

class QueueCaptureSink final : public CaptureSink {
 public:
  explicit QueueCaptureSink(std::shared_ptr<queue::CaptureQueue> queue)
      : queue_(std::move(queue)) {}
  bool available() override { return queue_->available(); }
  BridgeResult<CaptureSummary> insert(NewCapture capture) override;
  BridgeResult<QueueStatus> status(std::string_view user_id) override {
    return queue_->status(std::string(user_id));
  }
  BridgeResult<void> checkpoint() override { return queue_->checkpoint(); }

 private:
  std::shared_ptr<queue::CaptureQueue> queue_;
};

}  // namespace quorvel::engine
