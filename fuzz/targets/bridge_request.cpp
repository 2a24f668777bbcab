// quorvel-bridge's request lines: up to four lines, each read as the bridge reads it and,
// when it is a request, dispatched to the real command surface on a Core wired with fakes.
// Every answer line must serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "request.hpp"
#include "support/core_fixture.hpp"
#include "support/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::OrderedJson;
  static const auto dir = quorvel::fuzz::private_dir();
  static quorvel::util::WorkerPool pool(1, "fuzz-command");
  quorvel::fuzz::CoreFixture fixture(dir);
  quorvel::CommandDispatcher dispatcher(fixture.core, pool);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 4 && !input.empty(); ++n) {
    auto end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    OrderedJson answer;
    auto request = quorvel::bridge::parse_request(line);
    if (!request) {
      answer = {{"id", request.error().id}, {"err", request.error().text}};
    } else {
      answer["id"] = request->id;
      auto result = dispatcher.invoke_and_wait(request->cmd, std::move(request->args));
      if (auto* ok = std::get_if<OrderedJson>(&result)) {
        answer["ok"] = std::move(*ok);
      } else if (auto* err = std::get_if<quorvel::BridgeError>(&result)) {
        answer["err"] = err->to_json();
      } else {
        answer["err"] = std::get<quorvel::Refusal>(result).text;
      }
    }
    (void)answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  (void)dispatcher.invoke_and_wait("tracker_stop", quorvel::json::Json{{"reason", "quit"}});
  return 0;
}
