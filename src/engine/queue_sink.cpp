#include "engine/queue_sink.hpp"

namespace quorvel::engine {

BridgeResult<CaptureSummary> QueueCaptureSink::insert(NewCapture c) {
  queue::NewCapture row{
      .id = std::move(c.id),
      .user_id = std::move(c.user_id),
      .organisation_id = std::move(c.organisation_id),
      .project_id = std::move(c.project_id),
      .task_id = std::move(c.task_id),
      .custom_task_name = std::move(c.custom_task_name),
      .captured_at = c.captured_at,
      .interval_minutes = c.interval_minutes,
      .keyboard_count = c.keyboard_count,
      .mouse_count = c.mouse_count,
      .idle_seconds = c.idle_seconds,
      .window_title = std::move(c.window_title),
      .app_name = std::move(c.app_name),
      .monitor_count = c.images.monitor_count,
      .content_type = std::move(c.images.content_type),
      .original = std::move(c.images.original),
      .thumb = std::move(c.images.thumb),
      .tooltip = std::move(c.images.tooltip),
  };
  return queue_->insert(std::move(row));
}

}  // namespace quorvel::engine
