#pragma once
// A keychain whose operations run one after another, in the order they were asked, on a
// thread of its own, the caller waiting at most `bound` for each. A keychain provider that
// stalls must not block a command, and what the user asked last must be what remains:
//   - a removal is never dropped: it runs in its turn even when its caller stopped waiting;
//   - a write whose caller stopped waiting is reported as failed, so it must not take effect
//     later: skipped if it had not started, undone (the item removed) if it finished late;
//   - a read whose caller stopped waiting is skipped.
#include <chrono>
#include <memory>

#include "state/keychain.hpp"

namespace quorvel::state {

class SerialKeychain final : public Keychain {
 public:
  SerialKeychain(std::shared_ptr<Keychain> inner, std::chrono::milliseconds bound);
  // Lets the thread finish the queue on its own when an operation is stuck in the provider.
  ~SerialKeychain() override;
  SerialKeychain(const SerialKeychain&) = delete;
  SerialKeychain& operator=(const SerialKeychain&) = delete;

  KeychainResult<std::optional<Secret>> read() override;
  KeychainResult<void> write(const Secret& data) override;
  KeychainResult<void> remove() override;

  class Worker;

 private:
  std::shared_ptr<Keychain> inner_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace quorvel::state
