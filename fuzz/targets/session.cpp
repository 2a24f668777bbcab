// The kept session: the keychain item's text as the store reads it at load. An item that
// loads is a valid session and saves back to the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "state/session.hpp"
#include "support/quiet.hpp"
#include "testing/fake_keychain.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keychain = std::make_shared<quorvel::testing::FakeKeychain>();
  keychain->item = std::string(reinterpret_cast<const char*>(data), size);
  quorvel::state::SessionStore store(keychain);
  auto loaded = store.load();
  if (!loaded) std::abort();  // an in-memory keychain never fails
  if (!*loaded) {
    if (keychain->item) std::abort();  // an unreadable item is removed
    return 0;
  }
  const auto& session = **loaded;
  if (quorvel::state::validate(session)) std::abort();
  (void)quorvel::state::to_json(session).dump();
  if (!store.save(session, /*persist=*/true)) std::abort();
  quorvel::state::SessionStore again(keychain);
  auto reloaded = again.load();
  if (!reloaded || !*reloaded || **reloaded != session) std::abort();
  return 0;
}
