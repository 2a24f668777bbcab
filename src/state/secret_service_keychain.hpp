#pragma once
// The keychain on Linux: one item in the Secret Service (gnome-keyring, KeePassXC...) with the
// attributes service "com.quorvel.desktop" and account "session", schema
// org.freedesktop.Secret.Generic (not matched by name, so `secret-tool` sees the same item).
//
// It never prompts: a locked keyring is reported as "the keychain is locked or can't be
// accessed" instead of asking to unlock it. Every operation runs on the keychain's own thread,
// one after another (see SerialKeychain), and the caller waits at most `bound`: a Secret
// Service that does not answer is reported as "no keychain or secret service" rather than
// blocking the command.
#include <chrono>
#include <memory>

#include "state/keychain.hpp"
#include "state/serial_keychain.hpp"

namespace quorvel::state {

class SecretServiceKeychain final : public Keychain {
 public:
  static constexpr std::chrono::milliseconds kDefaultBound{10'000};

  explicit SecretServiceKeychain(std::chrono::milliseconds bound = kDefaultBound);
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  KeychainResult<std::optional<Secret>> read() override;
  KeychainResult<void> write(const Secret& data) override;
  KeychainResult<void> remove() override;

 private:
  std::unique_ptr<SerialKeychain> serial_;
};

}  // namespace quorvel::state
