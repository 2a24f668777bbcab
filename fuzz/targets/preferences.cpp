// preferences.json loading: whatever the file holds, loading gives valid preferences, and
// what it gives is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "state/preferences.hpp"
#include "support/private_dir.hpp"
#include "support/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto file = quorvel::fuzz::private_dir() / "preferences.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto prefs = quorvel::state::load_preferences(file);
  auto text = quorvel::state::encode_preferences(prefs);
  (void)quorvel::state::to_json(prefs).dump();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (quorvel::state::load_preferences(file) != prefs) std::abort();
  return 0;
}
