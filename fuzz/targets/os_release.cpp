// /etc/os-release: the version text shown in the About screen and sent in reports. Always
// some text, one line, no control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/app_info.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = quorvel::state::os_version_from(text);
  if (version.empty() || quorvel::util::has_control(version)) std::abort();
  auto host = quorvel::state::hostname_from(text);
  if (host.empty() || quorvel::util::has_control(host)) std::abort();
  return 0;
}
