#pragma once
// An in-memory keychain item, with a scripted failure per operation and a count of each.
// Link quorvel_state to use it.
#include <mutex>
#include <optional>
#include <string>

#include "state/keychain.hpp"

namespace quorvel::testing {

class FakeKeychain final : public state::Keychain {
 public:
  using Error = state::KeychainError;

  state::KeychainResult<std::optional<Secret>> read() override {
    std::lock_guard lock(mutex_);
    ++reads;
    if (fail_read) return std::unexpected(*fail_read);
    if (!item) return std::optional<Secret>{};
    return std::optional<Secret>(Secret(*item));
  }
  state::KeychainResult<void> write(const Secret& data) override {
    std::lock_guard lock(mutex_);
    ++writes;
    if (fail_write) return std::unexpected(*fail_write);
    item = data.expose();
    return {};
  }
  state::KeychainResult<void> remove() override {
    std::lock_guard lock(mutex_);
    ++removes;
    if (fail_remove) return std::unexpected(*fail_remove);
    item.reset();
    return {};
  }

  // Set these before the code under test runs (not while it runs).
  std::optional<std::string> item;
  std::optional<Error> fail_read, fail_write, fail_remove;
  int reads = 0, writes = 0, removes = 0;

 private:
  std::mutex mutex_;
};

inline state::KeychainError locked_keychain() {
  return {state::KeychainError::Kind::Inaccessible, {}};
}
inline state::KeychainError no_keychain() {
  return {state::KeychainError::Kind::Unavailable, {}};
}

}  // namespace quorvel::testing
