// quorvel-bridge's request lines: up to four lines, each parsed as the bridge parses it (the
// bounded parser, one level for the envelope) and, when it is a request, dispatched to the
// real command surface on a Core wired with fakes. The bounded parser must agree with the
// plain one on every line within its bounds, never build a value deeper than asked, and
// every answer line must serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/core_fixture.hpp"
#include "support/quiet.hpp"

namespace {

using quorvel::OrderedJson;
namespace json = quorvel::json;

constexpr std::size_t kEnvelopeNesting = json::kMaxNesting + 1;

// The bounded parse, checked against the library's own parser.
std::expected<json::Json, json::ParseError> parse_checked(std::string_view line) {
  auto bounded = json::parse_bounded(line, kEnvelopeNesting);
  auto plain = json::Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (bounded) {
    if (plain.is_discarded() || plain != *bounded) std::abort();
    if (json::nests_deeper_than(*bounded, kEnvelopeNesting)) std::abort();
  } else {
    switch (bounded.error().kind) {
      case json::ParseError::Kind::NotJson:
        if (!plain.is_discarded()) std::abort();
        break;
      case json::ParseError::Kind::TooDeep:
        // it stops at the first level too deep, so the rest of the line may be anything
        if (!plain.is_discarded() && !json::nests_deeper_than(plain, kEnvelopeNesting))
          std::abort();
        if (json::nests_deeper_than(bounded.error().shallow_members, kEnvelopeNesting))
          std::abort();
        break;
      case json::ParseError::Kind::TooLong:
        if (line.size() <= json::kMaxMessageBytes) std::abort();
        break;
    }
  }
  return bounded;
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

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 4 && !input.empty(); ++n) {
    auto end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    OrderedJson answer;
    auto parsed = parse_checked(line);
    if (!parsed) {
      answer = {{"id", nullptr}, {"err", parsed.error().text()}};
      const auto& kept = parsed.error().shallow_members;
      if (auto it = kept.find("id"); it != kept.end())
        answer["id"] = OrderedJson::parse(it->dump());
    } else if (!parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      answer = {{"id", nullptr}, {"err", "not a request"}};
    } else {
      auto& request = *parsed;
      if (request.contains("id")) answer["id"] = OrderedJson::parse(request["id"].dump());
      json::Json args = json::Json::object();
      if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
      auto result = dispatcher.invoke_and_wait(request["cmd"].get<std::string>(), std::move(args));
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
  (void)dispatcher.invoke_and_wait("tracker_stop", json::Json{{"reason", "quit"}});
  return 0;
}
