/*
 * Opens the capture queue's store at start-up. Only a Corrupt error leads to the directory being
 * renamed aside and one more open being tried. open_capture_queue turns any remaining failure into
 * an UnavailableQueue with no store.
 */
#include "queue/open.hpp"

#include <system_error>

#include "diag/logger.hpp"
#include "queue/unavailable.hpp"

namespace quorvel::queue {
namespace {
constexpr diag::Logger kStoreLog{"quorvel_desktop_lib::queue::store"};
constexpr diag::Logger kQueueLog{"quorvel_desktop_lib::queue"};
}  // namespace

StoreResult<std::shared_ptr<QueueStore>> open_or_replace(const std::filesystem::path& queue_dir,
                                                         std::shared_ptr<const Clock> clock) {
  auto store = QueueStore::open(queue_dir, clock);
  // Other errors are returned as they are. A second Corrupt after the rename is also returned, so
  // recovery is tried only once.
  if (store || store.error().kind() != QueueStoreError::Kind::Corrupt) return store;

  auto broken = queue_dir;
  broken += ".broken-" + std::to_string(clock->now_ms());
  std::error_code ec;
  std::filesystem::rename(queue_dir, broken, ec);
  // A failed rename leaves the damaged directory where it is and reports an I/O error.
  if (ec) return std::unexpected(QueueStoreError::io(ec.message()));
  kStoreLog.warn("the queue database was damaged: moved aside, starting a new queue");
  return QueueStore::open(queue_dir, std::move(clock));
}

OpenedQueue open_capture_queue(const std::filesystem::path& queue_dir,
                               std::shared_ptr<const Clock> clock) {
  auto store = open_or_replace(queue_dir, std::move(clock));
  if (!store) {
    kQueueLog.error("the capture queue could not be opened; tracking is unavailable",
                    {{"kind", store.error().code()}});
    return {std::make_shared<UnavailableQueue>(), nullptr};
  }
  return {*store, *store};
}

}  // namespace quorvel::queue
