/*
 * Validates, encodes, caches and keeps the session for SessionStore. load() answers from a
 * three-state cache and reads the keychain only while nothing is known. It removes an item that is
 * not text, not UTF-8 or not a valid session, then treats it as absent. save() validates, encodes
 * and caches the session before touching the keychain, and clear() forgets it. Each of the three
 * holds the store's mutex across its keychain call, and log calls carry only error text and the
 * persist flag, never the item or token.
 */
#include "state/session.hpp"

#include <array>

#include "diag/logger.hpp"
#include "util/text.hpp"

namespace quorvel::state {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::session"};

// The item's text, or nullopt when it is not a valid session. Never logs the text.
std::optional<StoredSession> parse_kept(const std::string& text) {
  // With exceptions off, a syntax error or text after the value gives a discarded value instead of
  // a throw; surrounding whitespace is accepted.
  auto parsed = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  auto session = json::decode<StoredSession>(parsed);
  // validate() returns a message when a rule is broken, so a non-empty result rejects the item
  // just as a decode error does.
  if (!session || validate(*session)) return std::nullopt;
  return std::move(*session);
}

}  // namespace

std::optional<std::string> validate(const StoredSession& s) {
  // The first broken rule's message wins: blank token, then blank ids, then length. A blank email,
  // expiry or organisation name passes.
  if (util::is_blank(s.refresh_token.expose())) return "refreshToken is required";
  if (util::is_blank(s.user_id) || util::is_blank(s.organisation_id) || util::is_blank(s.device_id))
    return "userId, organisationId and deviceId are required";
  const std::array<const std::string*, 7> fields{
      &s.refresh_token.expose(), &s.refresh_expires_at, &s.email,    &s.user_id,
      &s.organisation_id,        &s.organisation_name,  &s.device_id};
  for (const auto* f : fields)
    if (util::char_count(*f) > kSessionFieldMaxChars) return "a session field is too long";
  return std::nullopt;
}

json::OrderedJson to_json(const StoredSession& s) {
  json::OrderedJson j;
  j["refreshToken"] = s.refresh_token.expose();
  j["refreshExpiresAt"] = s.refresh_expires_at;
  j["email"] = s.email;
  j["userId"] = s.user_id;
  j["organisationId"] = s.organisation_id;
  j["organisationName"] = s.organisation_name;
  j["deviceId"] = s.device_id;
  return j;
}

SessionResult<std::optional<StoredSession>> SessionStore::load() {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<Absent>(cache_)) return std::nullopt;
  if (auto* known = std::get_if<StoredSession>(&cache_)) return *known;

  auto data = keychain_->read();
  // A kept item whose data is not text counts as unreadable, like data that is not UTF-8.
  const bool not_text = !data && data.error().kind() == KeychainError::Kind::NotText;
  // A read error other than NotText returns without touching the cache, which stays NotRead, so
  // the next load reads again.
  if (!data && !not_text) return std::unexpected(SessionError(data.error()));
  // The keychain holds no item: remember Absent so later loads skip the read.
  if (data && !*data) {
    cache_ = Absent{};
    return std::nullopt;
  }
  // A failed removal here is only logged: the cache becomes Absent either way, so this run answers
  // no session and does not read again.
  if (not_text || !util::is_valid_utf8((*data)->expose())) {
    kLog.warn("the kept session in the keychain was unreadable; removing it");
    if (auto removed = keychain_->remove(); !removed)
      kLog.warn("could not remove the unreadable kept session",
                {{"error", removed.error().display()}});
    cache_ = Absent{};
    return std::nullopt;
  }
  auto session = parse_kept((*data)->expose());
  if (!session) {
    kLog.warn("the kept session in the keychain was invalid; removing it");
    if (auto removed = keychain_->remove(); !removed)
      kLog.warn("could not remove the invalid kept session",
                {{"error", removed.error().display()}});
    cache_ = Absent{};
    return std::nullopt;
  }
  // A copy goes into the cache, so later loads answer without the keychain.
  cache_ = *session;
  return std::move(*session);
}

SessionResult<void> SessionStore::save(const StoredSession& session, bool persist) {
  // Validation comes first, so an invalid session changes neither the cache nor the keychain.
  if (auto invalid = validate(session))
    return std::unexpected(SessionError(SessionError::Kind::Invalid, std::move(*invalid)));
  std::optional<Secret> item;
  if (persist) {
    try {
      item = Secret(to_json(session).dump());
    } catch (const std::exception&) {
      return std::unexpected(SessionError(SessionError::Kind::Encode, {}));
    }
  }
  KeychainResult<void> done;
  {
    std::lock_guard lock(mutex_);
    // The cache takes the session before the keychain call, so even when the keychain refuses,
    // load() answers it for this run without a read.
    cache_ = session;
    // With persist false the kept item is removed, so a session kept by an earlier run does not
    // come back at the next start.
    done = persist ? keychain_->write(*item) : keychain_->remove();
  }
  if (!done) {
    kLog.warn("the keychain refused the session",
              {{"error", done.error().display()}, {"persist", persist}});
    return std::unexpected(SessionError(done.error()));
  }
  return {};
}

void SessionStore::clear() {
  std::lock_guard lock(mutex_);
  // Absent is set first and stays whatever the removal returns, so a failed delete still leaves
  // this run with no session.
  cache_ = Absent{};
  if (auto removed = keychain_->remove(); !removed)
    kLog.warn("could not delete the kept session from the keychain",
              {{"error", removed.error().display()}});
}

}  // namespace quorvel::state

namespace quorvel::json {

Decoded<state::StoredSession> Decode<state::StoredSession>::decode(const Json& j) {
  state::StoredSession s;
  std::string token;
  RecordReader r(j, "struct StoredSession");
  r.required("refreshToken", token)
      .required("refreshExpiresAt", s.refresh_expires_at)
      .required("email", s.email)
      .required("userId", s.user_id)
      .required("organisationId", s.organisation_id)
      .required("organisationName", s.organisation_name)
      .required("deviceId", s.device_id);
  // The token is read into a plain string and then wrapped in Secret; on any missing or mistyped
  // field, the reader's error is returned instead.
  s.refresh_token = Secret(std::move(token));
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

}  // namespace quorvel::json
