// The 27 commands' argument decoding, through the real command surface on a Core wired with
// fakes. The input is up to eight requests, one per line: the first byte picks the command,
// the rest of the line is its arguments as JSON, so sequences such as auth_set then
// tracker_start reach what needs a signed-in user. Every answer must serialise as strict
// JSON, and no command may fail by throwing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/core_fixture.hpp"
#include "support/quiet.hpp"

namespace {

using quorvel::BridgeError;
using quorvel::CommandAnswer;
using quorvel::OrderedJson;

void check(std::string_view name, const CommandAnswer& answer) {
  try {
    if (const auto* ok = std::get_if<OrderedJson>(&answer)) (void)ok->dump();
    if (const auto* err = std::get_if<BridgeError>(&answer)) {
      auto j = err->to_json();
      (void)j.dump();
      // The dispatcher turns an exception out of a command body into this answer.
      if (j.value("message", "") == "command failed") {
        std::fprintf(stderr, "%.*s threw\n", static_cast<int>(name.size()), name.data());
        std::abort();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s answered what is not JSON: %s\n", static_cast<int>(name.size()),
                 name.data(), e.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto dir = quorvel::fuzz::private_dir();
  static quorvel::util::WorkerPool pool(1, "fuzz-command");
  quorvel::fuzz::CoreFixture fixture(dir);
  quorvel::CommandDispatcher dispatcher(fixture.core, pool);
  const auto& names = quorvel::CommandDispatcher::names();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8 && !input.empty(); ++n) {
    auto end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    auto name = names[static_cast<unsigned char>(line[0]) % names.size()];
    // bounded, as the bridge and the window parse what the interface sends
    auto args = quorvel::json::parse_bounded(line.substr(1));
    if (!args) continue;
    check(name, dispatcher.invoke_and_wait(name, std::move(*args)));
  }
  // Stop a run the sequence started, so the fixture's engine ends idle.
  (void)dispatcher.invoke_and_wait("tracker_stop", quorvel::json::Json{{"reason", "quit"}});
  return 0;
}
