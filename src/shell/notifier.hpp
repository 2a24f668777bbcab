#pragma once
// The capture notification through libnotify, shown on its own thread: a notification
// daemon that hangs blocks each call for its D-Bus timeout, which must never hold up a
// capture or the window.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::shell {

class Notifier {
 public:
  Notifier();
  ~Notifier();  // drops what is still waiting, then joins
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a notification; never blocks. A failure is logged at DEBUG.
  void show(std::string title, std::string body);

 private:
  struct Note {
    std::string title;
    std::string body;
  };
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Note> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvel::shell
