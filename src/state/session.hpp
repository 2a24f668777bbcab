#pragma once
// The kept session: the refresh token and who the user is, kept in the keychain when the user
// chose to stay signed in, otherwise in memory for this run only. The store caches what it
// knows (not read yet, known absent, known session) under one mutex that is also held across
// the keychain operation, so operations run strictly one after another.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/error.hpp"
#include "bridge/kind_error.hpp"
#include "state/keychain.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace quorvel::state {

struct StoredSession {
  Secret refresh_token;
  std::string refresh_expires_at;  // as the API stated it
  std::string email;
  std::string user_id;
  std::string organisation_id;
  std::string organisation_name;
  std::string device_id;
  bool operator==(const StoredSession&) const = default;
};

inline constexpr std::size_t kSessionFieldMaxChars = 4096;

// Why the kept session could not be read or kept: the kind and the underlying text.
enum class SessionErrorKind : std::uint8_t {
  Invalid,   // the session breaks a rule; the message says which
  Encode,    // the session could not be encoded for the keychain
  Keychain,  // the keychain failed; the message is its fixed text
};

class SessionError : public KindError<SessionError, SessionErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Invalid, "invalid", "{}", ErrorCode::InvalidArgument},
      {Kind::Encode, "encode", "could not encode the session", ErrorCode::Internal},
      {Kind::Keychain, "keychain", "{}", ErrorCode::KeychainUnavailable},
  };
  using KindError::KindError;
  // The keychain failed: its fixed text.
  explicit SessionError(const KeychainError& e) : KindError(Kind::Keychain, e.display()) {}
};

template <class T>
using SessionResult = util::Result<T, SessionError>;

// Nullopt when valid, otherwise the INVALID_ARGUMENT message.
std::optional<std::string> validate(const StoredSession& session);

// {"refreshToken":..,"refreshExpiresAt":..,"email":..,"userId":..,"organisationId":..,
//  "organisationName":..,"deviceId":..} in that key order. Holds the token: the JSON is
// only for the command's answer and the keychain item.
json::OrderedJson to_json(const StoredSession& session);

class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

  // The kept session or nullopt; reads the keychain only while nothing is known yet.
  SessionResult<std::optional<StoredSession>> load();
  // Keeps the session in the cache, and in the keychain when `persist` (otherwise deletes a
  // session kept by an earlier run).
  SessionResult<void> save(const StoredSession& session, bool persist);
  // Forgets the session in the cache and the keychain; never fails.
  void clear();

 private:
  struct NotRead {};
  struct Absent {};
  using Cache = std::variant<NotRead, Absent, StoredSession>;

  std::shared_ptr<Keychain> keychain_;
  std::mutex mutex_;
  Cache cache_ = NotRead{};
};

}  // namespace quorvel::state

namespace quorvel::json {
template <>
struct Decode<state::StoredSession> {
  static Decoded<state::StoredSession> decode(const Json& j);
};
}  // namespace quorvel::json
