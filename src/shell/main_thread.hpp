#pragma once
// Crossing to the GTK main thread. Workers post work with `post_to_main` (g_idle_add
// semantics: it runs on the main loop, never on the caller); `call_on_main` waits for the
// answer, with a bound so that a worker is never stuck once the loop has ended.
#include <cassert>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace quorvel::shell {

void post_to_main(std::function<void()> job);
bool on_main_thread();
// Set while gtk_main runs: after it, posted work would never run.
void set_main_loop_running(bool running);
bool main_loop_running();

// GTK, WebKit and the tray are the main thread's alone: the code that touches them checks it
// in debug builds. Before the loop runs and after it has ended only the main thread is there.
inline void assert_main_thread() {
  assert(on_main_thread() || !main_loop_running());
}

template <class T>
std::optional<T> call_on_main(std::function<T()> job,
                              std::chrono::milliseconds limit = std::chrono::seconds{10}) {
  if (on_main_thread()) return job();
  if (!main_loop_running()) return std::nullopt;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, job = std::move(job)] { promise->set_value(job()); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace quorvel::shell
