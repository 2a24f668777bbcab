/*
 * Converts capture states and image variants to and from their stored text names, folds the seven
 * states into the four statuses the interface shows, picks a file extension from a content type
 * and checks capture ids. It also decodes the recent-captures query from JSON, where the project
 * is needed unless all tasks are asked for.
 */
#include "queue/capture_queue.hpp"

#include <array>
#include <utility>

namespace quorvel::queue {
namespace {
// `state_name` indexes this table by the enum's number, so the rows must stay in the enum's order.
constexpr std::array<std::pair<std::string_view, CaptureState>, 7> kStates{{
    {"pending", CaptureState::Pending},
    {"retry_waiting", CaptureState::RetryWaiting},
    {"creating", CaptureState::Creating},
    {"uploading", CaptureState::Uploading},
    {"confirming", CaptureState::Confirming},
    {"done", CaptureState::Done},
    {"failed", CaptureState::Failed},
}};
}  // namespace

std::string_view state_name(CaptureState state) {
  return kStates[static_cast<std::size_t>(state)].first;
}

std::optional<CaptureState> parse_state(std::string_view text) {
  // Exact, case-sensitive comparison; any other text gives no state.
  for (const auto& [name, state] : kStates)
    if (name == text) return state;
  return std::nullopt;
}

std::string_view folded_status(CaptureState state) {
  switch (state) {
    case CaptureState::Pending:
    case CaptureState::RetryWaiting:
      return "pending";
    case CaptureState::Creating:
    case CaptureState::Uploading:
    case CaptureState::Confirming:
      return "uploading";
    case CaptureState::Done:
      return "uploaded";
    case CaptureState::Failed:
      return "failed";
  }
  // Reached only for a value outside the enum, which is shown as pending.
  return "pending";
}

std::string_view variant_name(ImageVariant variant) {
  switch (variant) {
    case ImageVariant::Original:
      return "original";
    case ImageVariant::Thumb:
      return "thumb";
    case ImageVariant::Tooltip:
      return "tooltip";
  }
  return "original";
}

std::string_view image_extension(std::string_view content_type) {
  return content_type == "image/jpeg" ? "jpg" : "webp";
}

bool is_valid_capture_id(std::string_view id) {
  // An empty id or one longer than 64 characters is refused before its characters are checked.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvel::queue

namespace quorvel::json {
Decoded<queue::RecentCapturesQuery> Decode<queue::RecentCapturesQuery>::decode(const Json& j) {
  queue::RecentCapturesQuery q;
  RecordReader r(j, "struct RecentCapturesQuery");
  // Read into a local optional so a missing project can be told apart from an empty one.
  std::optional<std::string> project;
  r.optional("projectId", project)
      .optional("taskId", q.task_id)
      .optional("customTaskName", q.custom_task_name)
      .required("since", q.since)
      .required("limit", q.limit)
      .defaulted("allTasks", q.all_tasks);
  if (!r.ok()) return std::unexpected(r.error());
  // Without "allTasks" the project is required; with it an absent project leaves `project_id`
  // empty.
  if (!project && !q.all_tasks) return std::unexpected(missing_field("projectId"));
  q.project_id = project.value_or(std::string());
  return q;
}
}  // namespace quorvel::json
