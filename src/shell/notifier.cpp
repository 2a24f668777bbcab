#include "shell/notifier.hpp"

#include <libnotify/notify.h>
#include <pthread.h>

#include "diag/logger.hpp"
#include "shell/gobject.hpp"

namespace quorvel::shell {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::shell::notify"};
// A daemon that lags behind is not sent a backlog of old captures.
constexpr std::size_t kMaxWaiting = 4;
}  // namespace

Notifier::Notifier() {
  if (!notify_is_initted()) notify_init("Quorvel");
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quorvel-notify");
    run();
  });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void Notifier::show(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxWaiting) queue_.pop_front();
    queue_.push_back({std::move(title), std::move(body)});
  }
  cv_.notify_one();
}

void Notifier::run() {
  for (;;) {
    Note note;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      note = std::move(queue_.front());
      queue_.pop_front();
    }
    GObjectPtr<NotifyNotification> n(
        notify_notification_new(note.title.c_str(), note.body.c_str(), nullptr));
    GError* raw = nullptr;
    if (!notify_notification_show(n.get(), &raw)) {
      GErrorPtr error(raw);
      kLog.debug("capture toast not shown", {{"error", error ? error->message : "unknown"}});
    }
  }
}

}  // namespace quorvel::shell
