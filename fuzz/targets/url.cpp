// util/url: absolute URLs, and relative references against a parsed base. The first line of
// the input is the base, the rest the reference. Every URL that parses must serialise to a
// text that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url.hpp"

namespace {

void check_round_trip(const quorvel::util::Url& url) {
  auto again = quorvel::util::parse_url(url.href());
  if (!again || again->href() != url.href()) std::abort();
  (void)url.origin();
  (void)url.pathname();
  (void)url.host_and_port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = quorvel::util::parse_url(input)) check_round_trip(*url);

  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto base = quorvel::util::parse_url(input.substr(0, newline));
  if (!base) return 0;
  if (auto url = quorvel::util::parse_url(input.substr(newline + 1), &*base))
    check_round_trip(*url);
  return 0;
}
