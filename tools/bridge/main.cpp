// quorvel-bridge: the real core without a window. One JSON request per line on standard
// input ({"id":1,"cmd":"tracker_stop","args":{"reason":"user"}}), one JSON line per answer
// ({"id":1,"ok":...} or {"id":1,"err":...}) and per event ({"event":"quorvel://...",
// "payload":...}) on standard output; logs on standard error. It opens no socket.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "build_info.hpp"
#include "commands.hpp"
#include "diag/logger.hpp"
#include "lib.hpp"

namespace {

using quorvel::OrderedJson;

// Lines from answers and events never interleave.
class Output {
 public:
  void line(const OrderedJson& j) {
    std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class StdoutDelivery final : public quorvel::EventDelivery {
 public:
  explicit StdoutDelivery(Output& out) : out_(out) {}
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    OrderedJson j;
    j["event"] = name;
    j["payload"] = OrderedJson::parse(payload);
    out_.line(j);
    return std::nullopt;
  }

 private:
  Output& out_;
};

}  // namespace

int main() {
  Output out;
  auto core = quorvel::setup({.channel = std::string(quorvel::build::kChannel),
                              .delivery = std::make_shared<StdoutDelivery>(out)});
  if (!core) {
    quorvel::diag::init(std::nullopt, quorvel::build::kVersion);
    quorvel::diag::Logger{"quorvel_desktop_lib"}.error("the app could not start", {{"error", core.error()}});
    return 1;
  }
  quorvel::util::WorkerPool pool(4, "quorvel-command");
  quorvel::CommandDispatcher dispatcher(*core, pool);

  std::mutex mutex;
  std::condition_variable cv;
  std::size_t outstanding = 0;

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = quorvel::json::Json::parse(text, nullptr, false);
    OrderedJson id = nullptr;
    if (request.is_object() && request.contains("id")) id = OrderedJson::parse(request["id"].dump());
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      out.line({{"id", id}, {"err", "the request is not {\"id\", \"cmd\", \"args\"}"}});
      continue;
    }
    auto args = request.value("args", quorvel::json::Json::object());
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
                        out.line(line);
                        std::lock_guard lock(mutex);
                        --outstanding;
                        cv.notify_all();
                      });
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return outstanding == 0; });
  return 0;
}
