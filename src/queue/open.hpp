#pragma once
// Opening the queue at start-up: a damaged database is moved aside with its whole queue
// directory (queue.broken-<unix ms>) and a fresh queue is opened in its place; a queue that
// still cannot be opened becomes an UnavailableQueue and the program starts without it.
#include <filesystem>
#include <memory>

#include "queue/capture_queue.hpp"
#include "queue/store.hpp"
#include "util/clock.hpp"

namespace quorvel::queue {

struct OpenedQueue {
  std::shared_ptr<CaptureQueue> queue;  // the store, or the unavailable stand-in
  std::shared_ptr<QueueStore> store;    // null when unavailable (then no uploader is built)
};

// Opens `queue_dir`, moving it aside once when its database is damaged.
StoreResult<std::shared_ptr<QueueStore>> open_or_replace(const std::filesystem::path& queue_dir,
                                                         std::shared_ptr<const Clock> clock);

// The same, never failing: logs why the queue is unavailable and answers the stand-in.
OpenedQueue open_capture_queue(const std::filesystem::path& queue_dir,
                               std::shared_ptr<const Clock> clock);

}  // namespace quorvel::queue
