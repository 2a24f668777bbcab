/*
 * Sets up the HTTP service: the table schema, request-ID, date and CORS headers, a pre-routing
 * hook that answers preflights, guards /__control and applies injected faults, error and exception
 * handlers, request logging and health routes, and then the other route groups. authenticate turns
 * a bearer token into a Caller by joining access_tokens, sessions, devices and users.
 * organisation_caller adds checks for the organisation, the membership and two-factor enrolment on
 * top of it. Every rejecting path writes its error into the response and returns nullopt, so a
 * caller only has to return.
 */
#include "server.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <thread>

#include "http_util.hpp"
#include "log.hpp"

namespace devserver {

namespace {

// Every table uses IF NOT EXISTS, so starting on an existing database keeps its data, but a
// changed column list here does not alter a table that already exists.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS organisations(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, config TEXT NOT NULL,
  consent_version TEXT NOT NULL, require_admin_mfa INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  password_hash TEXT NOT NULL, system_role TEXT NOT NULL DEFAULT 'USER',
  totp_secret TEXT, totp_last_step INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  minimize_to_tray INTEGER NOT NULL DEFAULT 1, hide_tray_notifications INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS recovery_codes(
  user_id TEXT NOT NULL, code_hash TEXT NOT NULL, used_at INTEGER,
  PRIMARY KEY(user_id, code_hash));
CREATE TABLE IF NOT EXISTS memberships(
  user_id TEXT NOT NULL, organisation_id TEXT NOT NULL, role TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(user_id, organisation_id));
CREATE TABLE IF NOT EXISTS projects(
  id TEXT PRIMARY KEY, organisation_id TEXT NOT NULL, name TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS project_members(
  project_id TEXT NOT NULL, user_id TEXT NOT NULL, PRIMARY KEY(project_id, user_id));
CREATE TABLE IF NOT EXISTS tasks(
  id TEXT PRIMARY KEY, project_id TEXT NOT NULL, description TEXT NOT NULL,
  assignee_id TEXT, open INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, install_id TEXT NOT NULL,
  description TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, organisation_id TEXT NOT NULL,
  device_id TEXT NOT NULL, created_at INTEGER NOT NULL, revoked_reason TEXT);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, expires_at INTEGER NOT NULL,
  used_at INTEGER);
CREATE TABLE IF NOT EXISTS access_tokens(
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS consents(
  user_id TEXT NOT NULL, organisation_id TEXT NOT NULL, version TEXT NOT NULL,
  accepted_at TEXT NOT NULL, PRIMARY KEY(user_id, organisation_id, version));
CREATE TABLE IF NOT EXISTS activities(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, organisation_id TEXT NOT NULL,
  device_id TEXT NOT NULL, body TEXT NOT NULL, state TEXT NOT NULL,
  create_requests INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, completed_at INTEGER);
CREATE TABLE IF NOT EXISTS activity_images(
  activity_id TEXT NOT NULL, variant TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL, stored_at INTEGER NOT NULL, PRIMARY KEY(activity_id, variant));
CREATE TABLE IF NOT EXISTS heartbeats(
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, organisation_id TEXT NOT NULL,
  device_id TEXT NOT NULL, body TEXT NOT NULL, received_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS diagnostics(
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, organisation_id TEXT NOT NULL,
  device_id TEXT NOT NULL, report TEXT NOT NULL, received_at INTEGER NOT NULL);
)sql";

bool allowed_origin(const std::string& origin) {
  static const std::regex local(R"(^http://(localhost|127\.0\.0\.1)(:[0-9]{1,5})?$)");
  return origin == "quorvel://app" || std::regex_match(origin, local);
}

// Closes the connection of this request without an answer: finds its socket by the
// connection's addresses and shuts it down (the server's own close then releases it).
bool drop_connection(const httplib::Request& req) {
  // Walks this process's open descriptors through Linux's /proc.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, closedir);
  int examined = 0;
  while (dirent* entry = readdir(dir)) {
    // Stops after 100,000 entries.
    if (++examined > 100'000) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Entries whose names are not wholly numeric, such as "." and "..", are skipped.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // A descriptor that is not a connected socket fails one of these calls and is skipped; a
    // listening socket has no peer, so it fails getpeername.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    // Only the local and peer ports are compared, and the first matching socket is shut down.
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, DbError> create_schema(Database& db) {
  return db.exec_script(kSchema);
}

// If hashing fails, dummy_password_hash_ is left as an empty string.
Service::Service(ServiceConfig config, std::unique_ptr<Database> db, crypto::MinisignKey update_key)
    : config_(std::move(config)), db_(std::move(db)), update_key_(std::move(update_key)) {
  // Unknown e-mail addresses are checked against this hash so that they take as long as
  // known ones.
  dummy_password_hash_ = crypto::hash_password(crypto::random_hex(16)).value_or("");
}

// The detail goes only to the log; the client gets a generic 500 whose last argument is the
// Retry-After in seconds, here 1.
void Service::db_failure(httplib::Response& res, const DbError& error) {
  log::error("database error: {}", error.message);
  send_error(res, 500, "INTERNAL", "the server could not complete the request", json::array(), 1);
}

// Returns whether the origin is allowed, and sets CORS headers only then. Vary: Origin is needed
// because the allow header echoes the request's own origin.
bool Service::apply_cors(const httplib::Request& req, httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty() || !allowed_origin(origin)) return false;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Expose-Headers", "X-Request-Id, Retry-After, Date");
  return true;
}

// Runs before every route, in this order: request ID and Date headers, CORS, the preflight answer,
// the /__control guard, then an injected fault. Returning Unhandled lets normal routing go on.
httplib::Server::HandlerResponse Service::before_route(const httplib::Request& req,
                                                       httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  // Set first so that every answer carries it, error answers included; the logger reads it back.
  res.set_header("X-Request-Id", crypto::random_hex(8));
  // The server's (possibly shifted) clock: the desktop uploader checks its own against it.
  res.set_header("Date", format_http_date(clock_.now_ms()));
  const bool cors = apply_cors(req, res);
  // Preflights are answered here and never reach a route. An origin that is not allowed gets 403
  // instead of 204.
  if (req.method == "OPTIONS") {
    if (!cors) {
      send_error(res, 403, "CORS_ORIGIN_REFUSED", "this origin may not call the API");
      return HR::Handled;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    // Browsers may reuse this preflight answer for 600 seconds.
    res.set_header("Access-Control-Max-Age", "600");
    return HR::Handled;
  }
  if (req.path.starts_with("/__control")) {
    // Loopback only (as the whole server) and the token printed at start.
    if (!is_loopback_host(req.remote_addr) ||
        !crypto::equal_constant_time(req.get_header_value("X-Control-Token"),
                                     config_.control_token)) {
      send_error(res, 403, "CONTROL_TOKEN_INVALID", "the control token is missing or wrong");
      return HR::Handled;
    }
    // Control routes are never subject to injected faults, because they return before the fault
    // lookup.
    return HR::Unhandled;
  }
  // Looks up a fault for this method and path; with none, the request is routed normally.
  auto fault = faults_.take(req.method, req.path);
  if (!fault) return HR::Unhandled;
  log::info("fault {} applied to {} {}", fault->id, req.method, req.path);
  // The sleep blocks the worker thread that is serving this request.
  if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault->drop) {
    if (drop_connection(req)) {
      // The status is never seen by the client, since its socket has already been shut down.
      res.status = 500;
      return HR::Handled;
    }
    // Could not find the socket: cut the answer short after its headers instead.
    res.set_content_provider(1, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    // The provider announces 1 byte and then returns false at once, so headers go out and the body
    // never arrives.
    res.status = 200;
    return HR::Handled;
  }
  // A fault with neither drop nor status only delays, after which the real route runs.
  if (!fault->status) return HR::Unhandled;
  // The answer goes out before the request's body is read: the connection must not carry
  // another request, or the unread body would be taken for one and its 400 for the next answer.
  res.set_header("Connection", "close");
  const std::string code = fault->code.empty() ? "INJECTED_FAULT" : fault->code;
  const std::string message =
      fault->message.empty() ? "injected by the test control" : fault->message;
  // Statuses below 400 get an empty JSON object as body, except 204, which gets none.
  if (*fault->status < 400) {
    res.status = *fault->status;
    if (*fault->status != 204) res.set_content("{}", "application/json");
  } else {
    send_error(res, *fault->status, code, message, json::array(), fault->retry_after_s);
  }
  // One Retry-After only: send_error writes it on 429 and 5xx; headers add up, and a second
  // one reads "30, 30" in a browser.
  if (fault->retry_after_s && !res.has_header("Retry-After"))
    res.set_header("Retry-After", std::to_string(*fault->retry_after_s));
  return HR::Handled;
}

void Service::install(httplib::Server& server) {
  // 16 × 1024 × 1024 = 16,777,216 bytes; larger bodies end as 413 in the error handler below.
  server.set_payload_max_length(16 * 1024 * 1024);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return before_route(req, res);
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Answers that already have a body, such as those written by send_error in a route, are
        // left as they are; only bodyless errors get a JSON error here.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const int status = res.status;
        if (status == 404) {
          send_error(res, 404, "NOT_FOUND", "no such route");
        } else if (status == 413) {
          send_error(res, 413, "PAYLOAD_TOO_LARGE", "the request body is too large");
        } else {
          send_error(res, status, "HTTP_ERROR", "the request could not be handled");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::error("request failed: {}", e.what());
    } catch (...) {
      log::error("request failed");
    }
    // The exception text is logged, never sent; the client gets the same generic 500 as a database
    // failure.
    send_error(res, 500, "INTERNAL", "the server could not complete the request", json::array(), 1);
  });
  // Paths only: query strings carry storage signatures and are never logged.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log::info("{} {} {} id={}", req.method, req.path, res.status,
              res.get_header_value("X-Request-Id"));
  });

  // Both health routes need no token and go through the same pre-routing hook as every other
  // route.
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  install_auth(server);
  install_organisation(server);
  install_update(server);
  install_control(server);
  install_web(server);
}

// Checks in order: header missing, header malformed, token unknown, device revoked, session ended
// or user disabled, token expired. The first that applies decides the error.
std::optional<Caller> Service::authenticate(const httplib::Request& req, httplib::Response& res) {
  const std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    send_error(res, 401, "AUTH_TOKEN_MISSING", "an access token is required");
    return std::nullopt;
  }
  // "Bearer " is seven characters, so a size of 7 or less means the token part is empty.
  if (!header.starts_with("Bearer ") || header.size() <= 7) {
    send_error(res, 401, "AUTH_TOKEN_INVALID", "the access token is not valid");
    return std::nullopt;
  }
  // Looked up by the token's hash, so the raw token is not what the table holds.
  auto rows = db_->query(
      "SELECT a.expires_at, s.id, s.user_id, s.organisation_id, s.device_id, s.revoked_reason, "
      "d.revoked, u.disabled FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "JOIN devices d ON d.id = s.device_id JOIN users u ON u.id = s.user_id "
      "WHERE a.token_hash = ?",
      {crypto::token_hash(header.substr(7))});
  if (!rows) {
    db_failure(res, rows.error());
    return std::nullopt;
  }
  if (rows->empty()) {
    send_error(res, 401, "AUTH_TOKEN_INVALID", "the access token is not valid");
    return std::nullopt;
  }
  const SqlRow& r = rows->front();
  // Column 6 is d.revoked and column 5 is s.revoked_reason. A reason of "device" is reported as a
  // revoked device, not as an ended session.
  if (r.integer(6) != 0 || r.text(5) == "device") {
    send_error(res, 401, "DEVICE_REVOKED", "this device was signed out");
    return std::nullopt;
  }
  // Any other non-null reason, or column 7 (u.disabled) being set, ends the session.
  if (!r.is_null(5) || r.integer(7) != 0) {
    send_error(res, 401, "AUTH_SESSION_REVOKED", "this session has ended");
    return std::nullopt;
  }
  // An expiry equal to now already counts as expired. clock_ is the same clock sent in the Date
  // header.
  if (r.integer(0) <= clock_.now_ms()) {
    send_error(res, 401, "AUTH_TOKEN_EXPIRED", "the access token has expired");
    return std::nullopt;
  }
  // Columns 2, 3, 1 and 4 fill user, organisation, session and device.
  return Caller{r.text(2), r.text(3), r.text(1), r.text(4)};
}

// True only when the organisation requires admin two-factor, the member is owner or admin, and the
// user has no secret. For example, the seeded usr-owner in org-acme qualifies, while usr-multi as
// admin of org-globex does not.
bool Service::must_enrol_mfa(const std::string& user_id, const std::string& organisation_id) {
  auto rows = db_->query(
      "SELECT 1 FROM memberships m JOIN organisations o ON o.id = m.organisation_id "
      "JOIN users u ON u.id = m.user_id WHERE m.user_id = ? AND m.organisation_id = ? "
      "AND o.require_admin_mfa = 1 AND m.role IN ('owner', 'admin') AND u.totp_secret IS NULL",
      {user_id, organisation_id});
  return rows && !rows->empty();
}

std::optional<Caller> Service::organisation_caller(const httplib::Request& req,
                                                   httplib::Response& res,
                                                   const std::string& organisation_id) {
  auto caller = authenticate(req, res);
  if (!caller) return std::nullopt;
  // A session belongs to one organisation; its token opens no other.
  if (caller->organisation_id != organisation_id) {
    send_error(res, 403, "ORGANISATION_FORBIDDEN", "this session is for another organisation");
    return std::nullopt;
  }
  // A missing membership row gets the same MEMBERSHIP_INACTIVE answer as an inactive one.
  auto rows = db_->query("SELECT active FROM memberships WHERE user_id = ? AND organisation_id = ?",
                         {caller->user_id, organisation_id});
  if (!rows) {
    db_failure(res, rows.error());
    return std::nullopt;
  }
  if (rows->empty() || rows->front().integer(0) == 0) {
    send_error(res, 403, "MEMBERSHIP_INACTIVE", "your access to this organisation is turned off");
    return std::nullopt;
  }
  // Checked last, so only active members of the session's own organisation ever see
  // MFA_ENROLMENT_REQUIRED.
  if (must_enrol_mfa(caller->user_id, organisation_id)) {
    send_error(res, 403, "MFA_ENROLMENT_REQUIRED",
               "two-factor authentication must be set up first");
    return std::nullopt;
  }
  return caller;
}

}  // namespace devserver
