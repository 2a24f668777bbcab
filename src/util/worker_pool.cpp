/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded queue and condition
 * variable. Threads start in the constructor, and the destructor sets the stop flag, wakes them
 * all and joins.
 */
#include "util/worker_pool.hpp"

#include <pthread.h>

#include "diag/logger.hpp"

namespace quorvel::util {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::util::worker_pool"};
}

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  // Thread names are limited to 15 characters plus the terminator, so longer names are cut.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // The queue is empty here only when stopping, so queued jobs are still drained before a
      // thread exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      kLog.error("a worker job threw");
    }
  }
}

}  // namespace quorvel::util
