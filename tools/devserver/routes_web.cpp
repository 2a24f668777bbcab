// The one page of the organisation's web app the desktop program sends people to: setting up
// two-factor sign-in ("Open the web app" on the program's enrolment screen). Plain HTML forms:
// the password, then a new key for the authenticator app, then its first code.
#include <fmt/format.h>

#include "http_util.hpp"
#include "log.hpp"
#include "server.hpp"

namespace devserver {
namespace {

// Ten minutes, 600,000 ms, from the password step to the first code.
constexpr int64_t kEnrolmentMs = 10 * 60 * 1000;
// The page and form path; the code form posts to this path plus /confirm.
constexpr std::string_view kPath = "/profile/security";

// Escapes the five characters that matter in HTML text and quoted attributes. Every other byte,
// including non-ASCII, passes unchanged.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The heading is escaped, but body goes in as it stands, so callers must escape any user text in
// it. no-store keeps pages showing a key out of caches, and the policy allows only inline styles
// and forms that post back to this server.
void send_page(httplib::Response& res, int status, std::string_view heading,
               std::string_view body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  // The CSS braces are doubled because fmt reads single braces as fields. {0} puts the heading in
  // both the title and the h1.
  res.set_content(fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>{0} · Quorvel</title>
<style>body{{font-family:sans-serif;max-width:32rem;margin:3rem auto;padding:0 1rem;line-height:1.5}}
label{{display:block;margin:.8rem 0 .2rem}}input{{font-size:1rem;padding:.4rem;width:100%;box-sizing:border-box}}
button{{margin-top:1rem;font-size:1rem;padding:.5rem 1rem}}code{{font-size:1.1rem;letter-spacing:.08em}}
.error{{color:#a01818}}</style></head>
<body><p>Quorvel web app (development server)</p><h1>{0}</h1>
{1}</body></html>
)",
                              escape(heading), body),
                  "text/html; charset=utf-8");
}

// The error paragraph appears only when error is non-empty. The email is put back into its field
// after a failed attempt.
std::string password_form(std::string_view error, std::string_view email) {
  return fmt::format(
      R"({}<p>Sign in to set up two-factor authentication with your authenticator app.</p>
<form method="post" action="{}">
<label for="email">Email</label><input id="email" name="email" type="email" value="{}" required>
<label for="password">Password</label><input id="password" name="password" type="password" required>
<button type="submit">Continue</button></form>
)",
      error.empty() ? "" : fmt::format(R"(<p class="error">{}</p>)", escape(error)), kPath,
      escape(email));
}

// Shows the key twice: in groups of four for typing, and inside an otpauth link that authenticator
// apps open. The token travels in a hidden field to the confirm step.
std::string code_form(std::string_view error, std::string_view token, std::string_view secret,
                      std::string_view email) {
  std::string grouped;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // A space goes before every fourth character after the first, so a 32-character key shows as 8
    // groups of four.
    if (i && i % 4 == 0) grouped.push_back(' ');
    grouped.push_back(secret[i]);
  }
  const std::string uri =
      fmt::format("otpauth://totp/Quorvel:{}?secret={}&issuer=Quorvel", email, secret);
  return fmt::format(R"({}<p>Add this key to your authenticator app (as a time-based key):</p>
<p><code id="secret">{}</code></p>
<p>or open <a href="{}">{}</a> on a device that has the app.</p>
<form method="post" action="{}/confirm">
<input type="hidden" name="token" value="{}">
<label for="code">The six-digit code the app shows</label>
<input id="code" name="code" inputmode="numeric" autocomplete="one-time-code" required>
<button type="submit">Turn on two-factor authentication</button></form>
)",
                     error.empty() ? "" : fmt::format(R"(<p class="error">{}</p>)", escape(error)),
                     escape(grouped), escape(uri), escape(uri), kPath, escape(token));
}

}  // namespace

void Service::install_web(httplib::Server& server) {
  // Turns a member handler into a callable that keeps this, so each route calls the handler on
  // this Service.
  auto bind = [this](void (Service::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    };
  };
  server.Get(std::string(kPath), bind(&Service::enrolment_page));
  server.Post(std::string(kPath), bind(&Service::enrolment_start));
  server.Post(std::string(kPath) + "/confirm", bind(&Service::enrolment_confirm));
}

void Service::enrolment_page(const httplib::Request&, httplib::Response& res) {
  send_page(res, 200, "Two-factor authentication", password_form("", ""));
}

// The password, checked as a sign-in checks it; then a new key, kept until its first code.
void Service::enrolment_start(const httplib::Request& req, httplib::Response& res) {
  // Emails are matched trimmed and in lower case.
  const std::string email = lower_ascii(trim_copy(req.get_param_value("email")));
  const std::string password = req.get_param_value("password");
  auto rows = db_->query(
      "SELECT id, password_hash, disabled, totp_secret IS NOT NULL FROM users WHERE email = ?",
      {email});
  if (!rows) return db_failure(res, rows.error());
  const bool known = !rows->empty();
  // An unknown email is still checked against a dummy hash, so known and unknown addresses do the
  // same hashing work.
  const bool password_ok =
      crypto::verify_password(known ? rows->front().text(1) : dummy_password_hash_, password);
  // A disabled account gets the same answer as a wrong password.
  if (!known || !password_ok || rows->front().integer(2) != 0) {
    return send_page(res, 401, "Two-factor authentication",
                     password_form("Email or password is incorrect.", email));
  }
  // The fourth column is 1 when the account already has a key; no new key is made then.
  if (rows->front().integer(3) != 0) {
    return send_page(res, 200, "Two-factor authentication is already on",
                     "<p>Your account already asks for a code when you sign in. Go back to "
                     "Quorvel and choose “I've set it up”.</p>");
  }
  // 20 key bytes: the hex text of 10 random ones (80 bits), as apps take any byte string
  const std::string secret = crypto::base32_encode(crypto::random_hex(10));
  // The page gets the raw token, while the map keeps only its hash as the key.
  const std::string token = crypto::random_token();
  {
    std::lock_guard lock(enrolments_mutex_);
    enrolments_[crypto::token_hash(token)] = {rows->front().text(0), secret,
                                              clock_.now_ms() + kEnrolmentMs};
  }
  send_page(res, 200, "Two-factor authentication", code_form("", token, secret, email));
}

// The first code proves the app has the key: only then is it the account's.
void Service::enrolment_confirm(const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.get_param_value("token");
  const std::string code = trim_copy(req.get_param_value("code"));
  // The entry is copied out so that the enrolment lock is not held during the code check and
  // database work.
  PendingEnrolment pending;
  {
    std::lock_guard lock(enrolments_mutex_);
    auto it = enrolments_.find(crypto::token_hash(token));
    // An unknown or expired token sends the user back to the password form. An expired entry is
    // removed here.
    if (it == enrolments_.end() || it->second.expires_at_ms <= clock_.now_ms()) {
      if (it != enrolments_.end()) enrolments_.erase(it);
      return send_page(res, 410, "Two-factor authentication",
                       password_form("That set-up has expired. Start again.", ""));
    }
    pending = it->second;
  }
  const auto key = crypto::base32_decode(pending.secret);
  // Codes change every 30 seconds, and the steps just before and after are also accepted. At
  // 1,000,000 seconds the step is 33333, so steps 33332 to 33334 are tried. A key that fails to
  // decode matches nothing.
  const int64_t step = clock_.now_ms() / 1000 / 30;
  std::optional<int64_t> matched;
  for (int64_t s = step - 1; key && s <= step + 1 && !matched; ++s)
    if (crypto::equal_constant_time(crypto::totp_text(*key, s), code)) matched = s;
  // A wrong code shows the same token and key again, so the user can retry until the entry
  // expires. The email is looked up only to rebuild the link.
  if (!matched) {
    auto email = db_->query("SELECT email FROM users WHERE id = ?", {pending.user_id});
    return send_page(
        res, 422, "Two-factor authentication",
        code_form("That code is not right. Enter the one your app shows now.", token,
                  pending.secret, email && !email->empty() ? email->front().text(0) : ""));
  }
  {
    // Runs under the database's own mutex. The IS NULL condition leaves in place a key set
    // meanwhile, and the matched step is stored as totp_last_step.
    std::lock_guard lock(db_->mutex());
    if (auto r = db_->exec(
            "UPDATE users SET totp_secret = ?, totp_last_step = ? WHERE id = ? AND totp_secret "
            "IS NULL",
            {pending.secret, *matched, pending.user_id});
        !r) {
      return db_failure(res, r.error());
    }
  }
  {
    std::lock_guard lock(enrolments_mutex_);
    // Removing the entry means the token cannot be used again.
    enrolments_.erase(crypto::token_hash(token));
  }
  log::info("two-factor sign-in set up for {}", pending.user_id);
  send_page(res, 200, "Two-factor authentication is on",
            "<p>From now on Quorvel asks for a code from your authenticator app when you sign "
            "in. Go back to Quorvel and choose “I've set it up”.</p>");
}

}  // namespace devserver
