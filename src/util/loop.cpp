/*
 * Runs a pass callback again and again on its own thread, waiting after each pass as long as the
 * pass returns, until stop. start runs at most once; stop sets the flag, wakes the wait and joins,
 * and the destructor calls it.
 */
#include "util/loop.hpp"

#include <pthread.h>

#include <exception>

#include "diag/logger.hpp"

namespace quorvel::util {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::util::loop"};
}

LoopDriver::LoopDriver(std::string name, Pass pass)
    : name_(std::move(name)), pass_(std::move(pass)) {}

LoopDriver::~LoopDriver() {
  stop();
}

void LoopDriver::start() {
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void LoopDriver::stop() {
  stopping_.store(true);
  notify_.notify();
  if (thread_.joinable()) thread_.join();
}

void LoopDriver::run() {
  // Thread names are capped at 15 characters plus the terminator.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  while (!stopping_.load()) {
    std::chrono::milliseconds wait{1000};
    try {
      wait = pass_();
    } catch (const std::exception& e) {
      // a background loop logs what it cannot hand back and goes on
      kLog.error("loop pass failed", {{"loop", name_}, {"error", e.what()}});
    } catch (...) {
      kLog.error("loop pass failed", {{"loop", name_}});
    }
    if (stopping_.load()) break;
    // A pass that threw waits one second; zero or less runs the next pass at once.
    if (wait.count() > 0) notify_.wait_for(wait);
  }
}

}  // namespace quorvel::util
