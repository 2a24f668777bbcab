// queue-feeder: puts captures into a queue folder through the store's own insert, for the
// soak of the upload path (the tracking engine takes minutes per capture). Reads one JSON
// line per capture on standard input,
//   {"id", "userId", "organisationId", "projectId", "taskId", "images": DIR}
// with DIR holding original.webp, thumb.webp and tooltip.webp, stamps it with this
// process's clock, and answers one line per capture: {"id", "ok": true} or {"id", "error"}.
// A queue that does not open answers {"error"} once and exits 1.
#include <cstdio>
#include <iostream>
#include <string>

#include "queue/store.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

using quorvel::json::Json;

void answer(const Json& line) {
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: queue-feeder QUEUE_DIR < captures\n");
    return 2;
  }
  auto clock = std::make_shared<quorvel::SystemClock>();
  auto store = quorvel::queue::QueueStore::open(argv[1], clock);
  if (!store) {
    answer({{"error", store.error().display()}});
    return 1;
  }
  for (std::string text; std::getline(std::cin, text);) {
    const auto spec = Json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) continue;
    quorvel::queue::NewCapture c;
    c.id = spec.value("id", "");
    c.user_id = spec.value("userId", "");
    c.organisation_id = spec.value("organisationId", "");
    c.project_id = spec.value("projectId", "");
    if (auto task = spec.value("taskId", ""); !task.empty()) c.task_id = task;
    c.captured_at = clock->now_ms();
    c.interval_minutes = 10;
    c.keyboard_count = 5;
    c.mouse_count = 7;
    c.idle_seconds = 3;
    c.window_title = "soak";
    c.app_name = "Editor";
    c.monitor_count = 1;
    c.content_type = "image/webp";
    const std::string dir = spec.value("images", "");
    for (auto [name, bytes] : {std::pair{"original", &c.original}, std::pair{"thumb", &c.thumb},
                               std::pair{"tooltip", &c.tooltip}}) {
      std::string data;
      (void)quorvel::util::read_file(dir + "/" + name + ".webp", data);
      bytes->assign(data.begin(), data.end());
    }
    const std::string id = c.id;
    auto inserted = (*store)->insert(std::move(c));
    if (inserted) {
      answer({{"id", id}, {"ok", true}});
    } else {
      answer({{"id", id}, {"error", inserted.error().display()}});
    }
  }
  return 0;
}
