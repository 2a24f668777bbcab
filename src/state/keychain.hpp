#pragma once
// The keychain port: read, write and delete of the one item that keeps the session
// (service "com.quorvel.desktop", account "session"). Each operation addresses the item
// afresh; nothing is held open between operations.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/secret.hpp"

namespace quorvel::state {

inline constexpr std::string_view kKeychainService = "com.quorvel.desktop";
inline constexpr std::string_view kKeychainAccount = "session";

// Every keychain failure falls under one of these conditions; each has a fixed text.
struct KeychainError {
  enum class Kind : std::uint8_t {
    Unavailable,       // the keychain service failed or is not available
    Inaccessible,      // locked, or access refused
    NoEntry,           // no item
    NotText,           // the item's data is not text
    AttributeTooLong,  // carries the attribute's name
    AttributeInvalid,  // carries the attribute's name
    Ambiguous,         // several items match
  };
  Kind kind;
  std::string attribute;  // for the two attribute conditions

  // The text that reaches the interface; never the platform's own description.
  std::string text() const {
    switch (kind) {
      case Kind::Unavailable:
        return "no keychain or secret service";
      case Kind::Inaccessible:
        return "the keychain is locked or can't be accessed";
      case Kind::NoEntry:
        return "no keychain entry";
      case Kind::NotText:
        return "the keychain entry is not text";
      case Kind::AttributeTooLong:
        return "keychain attribute too long: " + attribute;
      case Kind::AttributeInvalid:
        return "keychain attribute invalid: " + attribute;
      case Kind::Ambiguous:
        return "several keychain entries match";
    }
    return "no keychain or secret service";
  }
  bool operator==(const KeychainError&) const = default;
};

template <class T>
using KeychainResult = util::Result<T, KeychainError>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's data (raw bytes, not checked as text), or nullopt when there is no item. The
  // data holds a refresh token, so it travels as a Secret.
  virtual KeychainResult<std::optional<Secret>> read() = 0;
  // Creates the item, or replaces an existing item's data.
  virtual KeychainResult<void> write(const Secret& data) = 0;
  // Removes the item; an absent item is success.
  virtual KeychainResult<void> remove() = 0;
};

}  // namespace quorvel::state
