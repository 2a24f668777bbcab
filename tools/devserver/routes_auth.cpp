// Desktop sign-in: password, two-factor code, organisation choice, refresh, logout.
#include <algorithm>

#include "http_util.hpp"
#include "log.hpp"
#include "server.hpp"

namespace devserver {

namespace {

// Failures allowed per email key inside one window. Each attempt is counted before its password is
// checked, so the first five attempts go through and any later attempt in the same window is
// refused with 429.
constexpr int kMaxLoginFailures = 5;
// Fifteen minutes, counted from the first attempt after the previous window ran out. The window is
// a fixed span, not a sliding one.
constexpr int64_t kLoginWindowMs = 15 * 60'000;
// Wrong codes allowed per pending two-factor challenge. When the count is reached the challenge is
// erased and the user must start sign-in again.
constexpr int kMaxMfaAttempts = 5;
// Pending steps (two-factor challenges and organisation choices) live five minutes from the moment
// new_pending creates them.
constexpr int64_t kPendingLifetimeMs = 5 * 60'000;
// Upper bound on how many pending steps are held at once.
constexpr size_t kMaxPending = 10'000;

}  // namespace

// Registers the five desktop sign-in endpoints. bind turns a member function pointer into a
// handler lambda that captures this, so the Service must outlive the server.
void Service::install_auth(httplib::Server& server) {
  const auto bind = [this](void (Service::*fn)(const httplib::Request&, httplib::Response&)) {
    return
        [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  server.Post("/api/v1/auth/desktop/login", bind(&Service::login));
  server.Post("/api/v1/auth/desktop/login/mfa", bind(&Service::login_mfa));
  server.Post("/api/v1/auth/desktop/login/organisation", bind(&Service::login_organisation));
  server.Post("/api/v1/auth/desktop/refresh", bind(&Service::refresh));
  server.Post("/api/v1/auth/desktop/logout", bind(&Service::logout));
}

// Stores a pending sign-in step and returns its raw token. The map is keyed by the token's hash,
// so the raw token exists only in the response. Expired entries are swept on every call, and the
// expiry set here replaces whatever the caller put in expires_at_ms.
std::string Service::new_pending(PendingSignIn pending) {
  const std::string token = crypto::random_token();
  const int64_t now = clock_.now_ms();
  std::lock_guard lock(pending_mutex_);
  std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
  // If the map is still full after the sweep, the first entry in map order is dropped to make
  // room.
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  pending.expires_at_ms = now + kPendingLifetimeMs;
  pending_[crypto::token_hash(token)] = std::move(pending);
  return token;
}

// Returns a copy only if the token is known, is of the requested kind and has not expired, so a
// challenge token cannot stand in for a selection token. The entry stays in place; callers drop it
// once their step succeeds.
std::optional<PendingSignIn> Service::find_pending(const std::string& token,
                                                   PendingSignIn::Kind kind) {
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_.find(crypto::token_hash(token));
  if (it == pending_.end() || it->second.kind != kind ||
      it->second.expires_at_ms <= clock_.now_ms()) {
    return std::nullopt;
  }
  return it->second;
}

void Service::drop_pending(const std::string& token) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(crypto::token_hash(token));
}

// Builds the public user object, or JSON null when the id is unknown or the query fails.
// mfaEnabled is true whenever a TOTP secret is stored.
json Service::user_json(const std::string& user_id) {
  auto rows = db_->query(
      "SELECT id, email, name, system_role, minimize_to_tray, hide_tray_notifications, "
      "totp_secret IS NOT NULL FROM users WHERE id = ?",
      {user_id});
  if (!rows || rows->empty()) return nullptr;
  const SqlRow& r = rows->front();
  return {{"id", r.text(0)},
          {"email", r.text(1)},
          {"name", r.text(2)},
          {"systemRole", r.text(3)},
          {"minimizeToTray", r.integer(4) != 0},
          {"hideTrayNotifications", r.integer(5) != 0},
          {"mfaEnabled", r.integer(6) != 0}};
}

// New access and refresh tokens for a session, as the "signed_in" answer.
std::optional<json> Service::issue_tokens(const std::string& session_id) {
  // Because of the inner join, a session whose organisation row is gone yields nullopt, the same
  // as an unknown session.
  auto rows = db_->query(
      "SELECT s.user_id, s.organisation_id, s.device_id, o.name FROM sessions s "
      "JOIN organisations o ON o.id = s.organisation_id WHERE s.id = ?",
      {session_id});
  if (!rows || rows->empty()) return std::nullopt;
  const std::string user_id = rows->front().text(0);
  const std::string organisation_id = rows->front().text(1);
  const int64_t now = clock_.now_ms();
  const std::string access = crypto::random_token();
  const std::string refresh_token = crypto::random_token();
  // The TTLs in Options are seconds and become milliseconds here; for example, the default 900 s
  // gives now + 900000.
  const int64_t access_expires = now + config_.options.access_token_ttl_s * 1000;
  const int64_t refresh_expires = now + config_.options.refresh_token_ttl_s * 1000;
  // Only hashes of the tokens are stored. The second insert is skipped if the first fails, and the
  // raw values appear only in this answer.
  if (!db_->exec("INSERT INTO access_tokens(token_hash, session_id, expires_at) VALUES (?, ?, ?)",
                 {crypto::token_hash(access), session_id, access_expires}) ||
      !db_->exec("INSERT INTO refresh_tokens(token_hash, session_id, expires_at) VALUES (?, ?, ?)",
                 {crypto::token_hash(refresh_token), session_id, refresh_expires})) {
    return std::nullopt;
  }
  return json{{"status", "signed_in"},
              {"accessToken", access},
              {"expiresIn", config_.options.access_token_ttl_s},
              {"refreshToken", refresh_token},
              {"refreshExpiresAt", format_iso_ms(refresh_expires)},
              {"user", user_json(user_id)},
              {"organisation", {{"id", organisation_id}, {"name", rows->front().text(3)}}},
              {"deviceId", rows->front().text(2)},
              {"mfaEnrolmentRequired", must_enrol_mfa(user_id, organisation_id)}};
}

// Records the device and a new session, then answers with fresh tokens. The device lookup and
// insert run under the database mutex, so two sign-ins on the same install cannot both create a
// device. Callers must already have checked the credentials and the membership.
void Service::finish_sign_in(httplib::Response& res, const std::string& user_id,
                             const std::string& organisation_id, const json& device) {
  std::lock_guard lock(db_->mutex());
  // A missing installId becomes the empty string.
  const std::string install_id = device.value("installId", std::string{});
  auto existing =
      db_->query("SELECT id FROM devices WHERE user_id = ? AND install_id = ? AND revoked = 0",
                 {user_id, install_id});
  if (!existing) return db_failure(res, existing.error());
  const int64_t now = clock_.now_ms();
  std::string device_id;
  // An unrevoked device with the same user and install id is reused, and its description is
  // replaced by the latest device object.
  if (!existing->empty()) {
    device_id = existing->front().text(0);
    if (auto r = db_->exec("UPDATE devices SET description = ? WHERE id = ?",
                           {device.dump(), device_id});
        !r) {
      return db_failure(res, r.error());
    }
  } else {
    // A revoked device stays revoked; signing in again on it makes a new one.
    device_id = "dev-" + crypto::random_hex(8);
    if (auto r = db_->exec("INSERT INTO devices(id, user_id, install_id, description, created_at) "
                           "VALUES (?, ?, ?, ?, ?)",
                           {device_id, user_id, install_id, device.dump(), now});
        !r) {
      return db_failure(res, r.error());
    }
  }
  const std::string session_id = "ses-" + crypto::random_hex(8);
  if (auto r = db_->exec("INSERT INTO sessions(id, user_id, organisation_id, device_id, "
                         "created_at) VALUES (?, ?, ?, ?, ?)",
                         {session_id, user_id, organisation_id, device_id, now});
      !r) {
    return db_failure(res, r.error());
  }
  auto answer = issue_tokens(session_id);
  if (!answer) return db_failure(res, DbError{"could not issue tokens"});
  log::info("signed in user={} organisation={} device={}", user_id, organisation_id, device_id);
  send_data(res, 200, *answer);
}

// Chooses the organisation once credentials (and the two-factor step, if any) have passed. Active
// memberships are listed by organisation name. Exactly one finishes sign-in at once, several
// produce a selection token, and none gives 403.
void Service::continue_sign_in(httplib::Response& res, const std::string& user_id,
                               const json& device) {
  auto rows = db_->query(
      "SELECT o.id, o.name, m.active FROM memberships m JOIN organisations o "
      "ON o.id = m.organisation_id WHERE m.user_id = ? ORDER BY o.name",
      {user_id});
  if (!rows) return db_failure(res, rows.error());
  json choices = json::array();
  for (const auto& r : *rows) {
    if (r.integer(2) != 0) choices.push_back({{"id", r.text(0)}, {"name", r.text(1)}});
  }
  // No membership rows at all is told apart from rows that are all inactive: the first answers
  // NO_ORGANISATION, the second MEMBERSHIP_INACTIVE.
  if (rows->empty()) {
    return send_error(res, 403, "NO_ORGANISATION", "this account is not part of any organisation");
  }
  if (choices.empty()) {
    return send_error(res, 403, "MEMBERSHIP_INACTIVE", "your access to the organisation is off");
  }
  if (choices.size() == 1) return finish_sign_in(res, user_id, choices[0]["id"], device);
  // The pending entry carries the user and the original device object, so login_organisation can
  // finish without the password. new_pending sets the expiry itself.
  const std::string token =
      new_pending({PendingSignIn::Kind::kOrganisation, user_id, device, 0, 0});
  send_data(
      res, 200,
      {{"status", "organisation_required"}, {"selectionToken", token}, {"organisations", choices}});
}

// First sign-in step: validates the body, applies the per-email attempt limit and checks the
// password. It then either issues a two-factor challenge or goes on to the organisation choice.
void Service::login(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto email = v.text("email", 320);
  auto password = v.text("password", 1024);
  if (!body->contains("device") || !(*body)["device"].is_object()) {
    v.problem("device", "must be an object");
  } else {
    Validator dv((*body)["device"]);
    dv.text("installId", 200);
    dv.optional_text("platform", 40);
    dv.optional_text("osVersion", 80);
    dv.optional_text("appVersion", 40);
    dv.optional_text("hostname", 120);
    if (!dv.ok()) v.problem("device", "installId is required; the other fields are short texts");
  }
  if (!v.ok()) return v.send(res);
  // The limit key is the trimmed, lowercased email, so changing case or adding spaces cannot dodge
  // the counter. The same form is used to look up the user.
  const std::string key = lower_ascii(trim_copy(*email));
  const int64_t now = clock_.now_ms();
  {
    // The check and the count are one step: every attempt counts as failed until its password
    // is found right, so parallel wrong passwords cannot all pass the check first.
    std::lock_guard lock(attempts_mutex_);
    // Bounds memory: once more than 100000 emails are tracked, the whole table is reset, which
    // also resets every counter.
    if (login_attempts_.size() > 100'000) login_attempts_.clear();
    auto& a = login_attempts_[key];
    // Example: a window started at t=0 holds 5 failures. At t=900000 ms the window is over, and
    // the entry restarts with 0 failures from now.
    if (now - a.window_start_ms >= kLoginWindowMs) a = {0, now};
    if (a.failures >= kMaxLoginFailures) {
      // Seconds left, rounded up. With the window starting at 0 and now at 899001 ms,
      // (900000-899001+999)/1000 = 1; the max keeps the answer at least 1 s.
      const int64_t wait_s = (a.window_start_ms + kLoginWindowMs - now + 999) / 1000;
      return send_error(res, 429, "TOO_MANY_ATTEMPTS", "too many sign-in attempts", json::array(),
                        std::max<int64_t>(wait_s, 1));
    }
    ++a.failures;
  }
  auto rows = db_->query(
      "SELECT id, password_hash, disabled, totp_secret IS NOT NULL FROM users "
      "WHERE email = ?",
      {key});
  if (!rows) return db_failure(res, rows.error());
  const bool known = !rows->empty();
  // An unknown email is checked against a dummy hash, so both cases cost one password verification
  // and get the same 401.
  const bool password_ok =
      crypto::verify_password(known ? rows->front().text(1) : dummy_password_hash_, *password);
  if (!known || !password_ok) {
    return send_error(res, 401, "INVALID_CREDENTIALS", "email or password is incorrect");
  }
  {
    std::lock_guard lock(attempts_mutex_);
    // Only a correct password clears the counter. This happens before the disabled check, so a
    // disabled account clears it too.
    login_attempts_.erase(key);
  }
  const SqlRow& user = rows->front();
  if (user.integer(2) != 0) {
    return send_error(res, 403, "ACCOUNT_DISABLED", "this account is disabled");
  }
  const json& device = (*body)["device"];
  // Column 3 is true when a TOTP secret is set; such users get a challenge token and do not
  // proceed yet.
  if (user.integer(3) != 0) {
    const std::string challenge =
        new_pending({PendingSignIn::Kind::kMfa, user.text(0), device, 0, 0});
    return send_data(res, 200, {{"status", "mfa_required"}, {"challengeId", challenge}});
  }
  continue_sign_in(res, user.text(0), device);
}

// Second step for two-factor users: accepts exactly one of a TOTP code or a recovery code against
// a live challenge. Wrong codes count against the challenge; on success the challenge is dropped
// and sign-in continues to the organisation choice.
void Service::login_mfa(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto challenge_id = v.text("challengeId", 200);
  auto code = v.optional_text("code", 20);
  auto recovery = v.optional_text("recoveryCode", 64);
  // Giving both codes, or neither, is a validation error.
  if (v.ok() && code.has_value() == recovery.has_value()) {
    v.problem("code", "give either code or recoveryCode");
  }
  if (!v.ok()) return v.send(res);
  auto pending = find_pending(*challenge_id, PendingSignIn::Kind::kMfa);
  if (!pending) {
    return send_error(res, 401, "MFA_CHALLENGE_INVALID",
                      "the sign-in challenge is unknown or expired");
  }
  std::lock_guard lock(db_->mutex());
  bool accepted = false;
  if (code) {
    auto rows = db_->query("SELECT totp_secret, totp_last_step FROM users WHERE id = ?",
                           {pending->user_id});
    if (!rows) return db_failure(res, rows.error());
    if (!rows->empty() && !rows->front().is_null(0)) {
      const auto secret = crypto::base32_decode(rows->front().text(0));
      const int64_t last_step = rows->front().integer(1);
      // TOTP steps are 30-second counts on the server clock, including any offset; for example,
      // now 90000 ms is step 3.
      const int64_t step = clock_.now_ms() / 1000 / 30;
      const std::string digits = trim_copy(*code);
      // One step of drift either way; a step already used cannot be used again.
      for (int64_t s = step - 1; secret && s <= step + 1 && !accepted; ++s) {
        if (s > last_step && crypto::equal_constant_time(crypto::totp_text(*secret, s), digits)) {
          accepted = true;
          if (auto r = db_->exec("UPDATE users SET totp_last_step = ? WHERE id = ?",
                                 {s, pending->user_id});
              !r) {
            return db_failure(res, r.error());
          }
        }
      }
    }
  } else {
    // Recovery codes are compared after lowercasing and removing dashes and spaces, so "AB-CD EF"
    // matches a code stored as the hash of "abcdef".
    std::string normal = lower_ascii(trim_copy(*recovery));
    std::erase(normal, '-');
    std::erase(normal, ' ');
    if (auto r = db_->exec("UPDATE recovery_codes SET used_at = ? WHERE user_id = ? AND code_hash "
                           "= ? AND used_at IS NULL",
                           {clock_.now_ms(), pending->user_id, crypto::token_hash(normal)});
        !r) {
      return db_failure(res, r.error());
    }
    // The conditional UPDATE checks and consumes the code in one statement. Exactly one changed
    // row means an unused matching code existed, so each recovery code works once.
    accepted = db_->changes() == 1;
  }
  if (!accepted) {
    bool exhausted = false;
    {
      // The count is raised on the live map entry, not on the local copy, so wrong codes add up
      // across requests; at the fifth the challenge is erased.
      std::lock_guard plock(pending_mutex_);
      const auto it = pending_.find(crypto::token_hash(*challenge_id));
      if (it != pending_.end() && ++it->second.attempts >= kMaxMfaAttempts) {
        pending_.erase(it);
        exhausted = true;
      }
    }
    if (exhausted) {
      return send_error(res, 429, "TOO_MANY_ATTEMPTS", "too many wrong codes; sign in again",
                        json::array(), 60);
    }
    return send_error(res, 401, "MFA_CODE_INVALID", "the code is not right");
  }
  // The challenge is single-use and is dropped before continuing, whatever continue_sign_in then
  // answers.
  drop_pending(*challenge_id);
  continue_sign_in(res, pending->user_id, pending->device);
}

// Third step, used when several organisations are active. It checks the chosen membership again,
// since the list offered earlier may have changed, and then finishes sign-in.
void Service::login_organisation(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto token = v.text("selectionToken", 200);
  auto organisation_id = v.text("organisationId", 200);
  if (!v.ok()) return v.send(res);
  auto pending = find_pending(*token, PendingSignIn::Kind::kOrganisation);
  if (!pending) {
    return send_error(res, 401, "DESKTOP_SELECTION_INVALID",
                      "the organisation choice is unknown or expired");
  }
  auto rows = db_->query("SELECT active FROM memberships WHERE user_id = ? AND organisation_id = ?",
                         {pending->user_id, *organisation_id});
  if (!rows) return db_failure(res, rows.error());
  if (rows->empty()) {
    return send_error(res, 404, "ORGANISATION_NOT_FOUND", "that organisation is not available");
  }
  if (rows->front().integer(0) == 0) {
    return send_error(res, 403, "MEMBERSHIP_INACTIVE", "your access to the organisation is off");
  }
  // The selection token is dropped only after the membership checks pass, so a rejected choice can
  // be retried with the same token until it expires.
  drop_pending(*token);
  finish_sign_in(res, pending->user_id, *organisation_id, pending->device);
}

// Rotates a refresh token. Each token can be used once, and its successor is issued on the same
// session by issue_tokens.
void Service::refresh(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto token = v.text("refreshToken", 512);
  if (!v.ok()) return v.send(res);
  // One unit of work: two refreshes racing with the same token must not both win.
  std::lock_guard lock(db_->mutex());
  auto rows = db_->query(
      "SELECT r.session_id, r.expires_at, r.used_at, s.revoked_reason, d.revoked, u.disabled, "
      "m.active FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id "
      "JOIN devices d ON d.id = s.device_id JOIN users u ON u.id = s.user_id "
      "LEFT JOIN memberships m ON m.user_id = s.user_id AND m.organisation_id = s.organisation_id "
      "WHERE r.token_hash = ?",
      {crypto::token_hash(*token)});
  if (!rows) return db_failure(res, rows.error());
  if (rows->empty()) {
    return send_error(res, 401, "AUTH_REFRESH_INVALID", "the refresh token is not valid");
  }
  const SqlRow& r = rows->front();
  const std::string session_id = r.text(0);
  // Device-level ends are checked first. A revoked device, a session ended for reason "device", a
  // missing membership (the LEFT JOIN gives null) or an inactive one all answer DEVICE_REVOKED.
  if (r.integer(4) != 0 || r.text(3) == "device" || r.is_null(6) || r.integer(6) == 0) {
    return send_error(res, 401, "DEVICE_REVOKED", "this device was signed out");
  }
  if (r.text(3) == "reuse") {
    return send_error(res, 401, "AUTH_REFRESH_REUSED", "this session was ended to keep it safe");
  }
  // Any other revoked reason, or a disabled user, ends the session.
  if (!r.is_null(3) || r.integer(5) != 0) {
    return send_error(res, 401, "AUTH_SESSION_REVOKED", "this session has ended");
  }
  // used_at is set when a token has already been rotated once.
  if (!r.is_null(2)) {
    // A used refresh token came back: someone else may hold the family. End it all.
    if (auto e =
            db_->exec("UPDATE sessions SET revoked_reason = 'reuse' WHERE id = ?", {session_id});
        !e) {
      return db_failure(res, e.error());
    }
    log::warn("refresh token reuse; session {} revoked", session_id);
    return send_error(res, 401, "AUTH_REFRESH_REUSED", "this session was ended to keep it safe");
  }
  // Expiry is checked after reuse detection, so replaying an old, expired token still revokes the
  // session.
  if (r.integer(1) <= clock_.now_ms()) {
    return send_error(res, 401, "AUTH_REFRESH_INVALID", "the refresh token has expired");
  }
  // The token is marked used before its successor is issued, all under the lock. A second refresh
  // with the same token therefore finds used_at set and is handled as reuse.
  if (auto e = db_->exec("UPDATE refresh_tokens SET used_at = ? WHERE token_hash = ?",
                         {clock_.now_ms(), crypto::token_hash(*token)});
      !e) {
    return db_failure(res, e.error());
  }
  auto answer = issue_tokens(session_id);
  if (!answer) return db_failure(res, DbError{"could not issue tokens"});
  send_data(res, 200, *answer);
}

// Ends the session behind a refresh token. The revoked_reason IS NULL guard keeps an earlier
// reason such as reuse or admin.
void Service::logout(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto token = v.text("refreshToken", 512);
  if (!v.ok()) return v.send(res);
  std::lock_guard lock(db_->mutex());
  auto rows = db_->query("SELECT session_id FROM refresh_tokens WHERE token_hash = ?",
                         {crypto::token_hash(*token)});
  if (!rows) return db_failure(res, rows.error());
  if (!rows->empty()) {
    if (auto e = db_->exec(
            "UPDATE sessions SET revoked_reason = 'logout' WHERE id = ? AND revoked_reason IS NULL",
            {rows->front().text(0)});
        !e) {
      return db_failure(res, e.error());
    }
  }
  // The same answer whether or not the token was known: logging out is idempotent.
  send_data(res, 200, {{"signedOut", true}});
}

}  // namespace devserver
