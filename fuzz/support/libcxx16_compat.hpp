#pragma once
// Forced into every file of the fuzz build (clang 16 + libc++ 16). libc++ gained std::jthread
// in version 17; the core uses one only as a thread joined when its owner is destroyed, which
// is all this stand-in does. No effect with any other standard library.
#if defined(__cplusplus)
#include <version>
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#include <thread>
#include <utility>
namespace std {
class jthread {
 public:
  jthread() noexcept = default;
  template <class F, class... Args>
  explicit jthread(F&& f, Args&&... args)
      : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~jthread() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  thread thread_;
};
}  // namespace std
#endif
#endif
