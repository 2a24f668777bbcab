#pragma once
// The capture queue as the rest of the program sees it: the capture records, the input of
// an insert, the query of the recent-captures list, the `CaptureSink` port the engine
// writes to and the `CaptureQueue` the commands and the quit sequence read. `QueueStore` is
// the real queue; `UnavailableQueue` stands in when the queue could not be opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"
#include "queue/store_error.hpp"
#include "queue/time_today.hpp"
#include "util/json.hpp"

namespace quorvel::queue {

using ImageBytes = std::vector<std::uint8_t>;

// A capture's place in its life, stored as text; the numbers are the program's own order.
enum class CaptureState : std::uint8_t {
  Pending = 0,
  RetryWaiting = 1,
  Creating = 2,
  Uploading = 3,
  Confirming = 4,
  Done = 5,
  Failed = 6,
};
std::string_view state_name(CaptureState state);  // "pending", "retry_waiting", ...
std::optional<CaptureState> parse_state(std::string_view text);
// The four values the interface shows: "pending", "uploading", "uploaded", "failed".
std::string_view folded_status(CaptureState state);

// The three images of a capture, in their stored order.
enum class ImageVariant : std::uint8_t { Original = 0, Thumb = 1, Tooltip = 2 };
std::string_view variant_name(ImageVariant variant);  // "original", "thumb", "tooltip"
inline constexpr ImageVariant kVariants[] = {ImageVariant::Original, ImageVariant::Thumb,
                                             ImageVariant::Tooltip};
// "jpg" for exactly "image/jpeg", "webp" for every other content type.
std::string_view image_extension(std::string_view content_type);
// 1 to 64 characters, each an ASCII letter, digit, '_' or '-'. Also a safe directory name.
bool is_valid_capture_id(std::string_view id);

// What the engine hands to an insert. The store owns the buffers while it writes them.
struct NewCapture : CaptureDetails {
  std::string content_type;
  ImageBytes original;
  ImageBytes thumb;
  ImageBytes tooltip;
};

// One row of the `captures` table: the capture and its upload state.
struct CaptureRecord : CaptureDetails {
  std::string content_type;
  std::int64_t original_size = 0;
  std::int64_t thumb_size = 0;
  std::int64_t tooltip_size = 0;
  CaptureState state = CaptureState::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::int64_t> retry_at;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> done_at;
  bool operator==(const CaptureRecord&) const = default;
};

// The argument of captures_recent: one project and task, or with "allTasks" every task
// (the project and task are then not needed and not read).
struct RecentCapturesQuery {
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> custom_task_name;
  std::int64_t since = 0;
  std::uint32_t limit = 0;
  bool all_tasks = false;
  bool operator==(const RecentCapturesQuery&) const = default;
};

// Where the engine puts its captures.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // False only for the stand-in used when the queue could not be opened: tracking is
  // refused then.
  virtual bool available() const = 0;
  // Writes the three images, then the row; returns the new capture's summary.
  [[nodiscard]] virtual StoreResult<CaptureSummary> insert(NewCapture capture) = 0;
  [[nodiscard]] virtual StoreResult<QueueStatus> status(const std::string& user_id) = 0;
  // Folds the write-ahead log into the database file (the quit sequence).
  [[nodiscard]] virtual StoreResult<void> checkpoint() = 0;
};

// The whole queue as the commands read it.
class CaptureQueue : public CaptureSink {
 public:
  // The user's captures in the organisation for one project and task (or for every task),
  // newest first, at most 500.
  [[nodiscard]] virtual StoreResult<std::vector<CaptureSummary>> recent(
      const std::string& user_id, const std::string& organisation_id,
      const RecentCapturesQuery& query) = 0;
  // The full-size image of one of the user's captures as a data URL.
  [[nodiscard]] virtual StoreResult<std::string> image(const std::string& user_id,
                                                       const std::string& capture_id) = 0;
  // The minutes and the number of the user's captures in the organisation since `since`,
  // failed ones left out.
  [[nodiscard]] virtual StoreResult<TimeToday> time_today(const std::string& user_id,
                                                          const std::string& organisation_id,
                                                          std::int64_t since) = 0;
};

}  // namespace quorvel::queue

namespace quorvel::json {
template <>
struct Decode<queue::RecentCapturesQuery> {
  static Decoded<queue::RecentCapturesQuery> decode(const Json& j);
};
}  // namespace quorvel::json
