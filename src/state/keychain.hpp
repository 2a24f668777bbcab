#pragma once
// The keychain port: read, write and delete of the one item that keeps the session
// (service "com.quorvel.desktop", account "session"). Each operation addresses the item
// afresh; nothing is held open between operations.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/kind_error.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace quorvel::state {

inline constexpr std::string_view kKeychainService = "com.quorvel.desktop";
inline constexpr std::string_view kKeychainAccount = "session";

// Every keychain failure falls under one of these conditions; each has a fixed text, which
// reaches the interface (never the platform's own description). The message is the
// attribute's name for the two attribute conditions, empty otherwise.
enum class KeychainErrorKind : std::uint8_t {
  Unavailable,       // the keychain service failed or is not available
  Inaccessible,      // locked, or access refused
  NoEntry,           // no item
  NotText,           // the item's data is not text
  AttributeTooLong,  // carries the attribute's name
  AttributeInvalid,  // carries the attribute's name
  Ambiguous,         // several items match
};

class KeychainError : public KindError<KeychainError, KeychainErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Unavailable, "unavailable", "no keychain or secret service",
       ErrorCode::KeychainUnavailable},
      {Kind::Inaccessible, "inaccessible", "the keychain is locked or can't be accessed",
       ErrorCode::KeychainUnavailable},
      {Kind::NoEntry, "no_entry", "no keychain entry", ErrorCode::KeychainUnavailable},
      {Kind::NotText, "not_text", "the keychain entry is not text", ErrorCode::KeychainUnavailable},
      {Kind::AttributeTooLong, "attribute_too_long", "keychain attribute too long: {}",
       ErrorCode::KeychainUnavailable},
      {Kind::AttributeInvalid, "attribute_invalid", "keychain attribute invalid: {}",
       ErrorCode::KeychainUnavailable},
      {Kind::Ambiguous, "ambiguous", "several keychain entries match",
       ErrorCode::KeychainUnavailable},
  };
  using KindError::KindError;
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
