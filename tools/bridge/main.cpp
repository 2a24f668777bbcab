// quorvel-bridge: the real core without a window. One JSON request per line on standard
// input ({"id":1,"cmd":"tracker_stop","args":{"reason":"user"}}), one JSON line per answer
// ({"id":1,"ok":...} or {"id":1,"err":...}) and per event ({"event":"quorvel://...",
// "payload":...}) on standard output; logs on standard error. It opens no socket.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "build_info.hpp"
#include "diag/logger.hpp"
#include "line_output.hpp"

namespace {

using quorvel::OrderedJson;

constexpr std::string_view kNotARequest = "the request is not {\"id\", \"cmd\", \"args\"}";

enum class LineRead { Line, TooLong, End };

// One line without its newline. A line longer than `max` is read to its end and dropped, so
// one endless line cannot hold the whole input in memory.
LineRead read_line(std::FILE* in, std::string& line, std::size_t max) {
  line.clear();
  bool too_long = false;
  bool any = false;
  for (int c; (c = getc_unlocked(in)) != EOF;) {
    any = true;
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (too_long) continue;
    if (line.size() == max) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return LineRead::End;
  return too_long ? LineRead::TooLong : LineRead::Line;
}

}  // namespace

int main() {
  // Answers and events in one queue, written by the output's own thread.
  quorvel::LineOutput out(STDOUT_FILENO);
  auto core = quorvel::setup(
      {.channel = std::string(quorvel::build::kChannel), .delivery = out.delivery()});
  if (!core) {
    quorvel::diag::init(std::nullopt, quorvel::build::kVersion);
    quorvel::diag::Logger{"quorvel_desktop_lib"}.error("the app could not start",
                                                       {{"error", core.error()}});
    return 1;
  }
  quorvel::confirm_healthy_start();  // set-up is done
  quorvel::util::WorkerPool pool(4, "quorvel-command");
  quorvel::CommandDispatcher dispatcher(*core, pool);

  std::mutex mutex;
  std::condition_variable cv;
  std::size_t outstanding = 0;

  std::string text;
  for (;;) {
    const LineRead read = read_line(stdin, text, quorvel::json::kMaxMessageBytes);
    if (read == LineRead::End) break;
    if (read == LineRead::TooLong) {
      out.answer(
          {{"id", nullptr},
           {"err", quorvel::json::ParseError{quorvel::json::ParseError::Kind::TooLong}.text()}});
      continue;
    }
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The envelope is one level; what it carries may nest as deep as any message.
    auto parsed = quorvel::json::parse_bounded(text, quorvel::json::kMaxNesting + 1);
    if (!parsed) {
      OrderedJson id = nullptr;
      if (parsed.error().kind == quorvel::json::ParseError::Kind::TooDeep) {
        const auto& kept = parsed.error().shallow_members;
        if (auto it = kept.find("id"); it != kept.end()) id = OrderedJson::parse(it->dump());
        out.answer({{"id", id}, {"err", parsed.error().text()}});
      } else {
        out.answer({{"id", id}, {"err", kNotARequest}});
      }
      continue;
    }
    auto& request = *parsed;
    OrderedJson id = nullptr;
    if (request.is_object() && request.contains("id"))
      id = OrderedJson::parse(request["id"].dump());
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.answer({{"id", id}, {"err", kNotARequest}});
      continue;
    }
    quorvel::json::Json args = quorvel::json::Json::object();
    if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
    {
      std::lock_guard lock(mutex);
      ++outstanding;
    }
    dispatcher.invoke(request["cmd"].get<std::string>(), std::move(args),
                      [&, id](quorvel::CommandAnswer answer) {
                        OrderedJson line;
                        line["id"] = id;
                        if (auto* ok = std::get_if<OrderedJson>(&answer)) {
                          line["ok"] = std::move(*ok);
                        } else if (auto* err = std::get_if<quorvel::BridgeError>(&answer)) {
                          line["err"] = err->to_json();
                        } else {
                          line["err"] = std::get<quorvel::Refusal>(answer).text;
                        }
                        out.answer(line);
                        std::lock_guard lock(mutex);
                        --outstanding;
                        cv.notify_all();
                      });
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return outstanding == 0; });
  lock.unlock();
  out.flush();
  return 0;
}
