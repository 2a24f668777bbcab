#include "shell/main_thread.hpp"

#include <glib.h>
#include <atomic>

namespace quorvel::shell {
namespace {
std::atomic<bool> g_running{false};

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void post_to_main(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), drop_job);
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

void set_main_loop_running(bool running) {
  g_running = running;
}
bool main_loop_running() {
  return g_running;
}

}  // namespace quorvel::shell
