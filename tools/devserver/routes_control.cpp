// The test-control API under /__control (token-guarded in before_route): faults, the clock,
// revocations, organisation settings, and read-back of what arrived.
#include <fstream>
#include <sstream>

#include "http_util.hpp"
#include "log.hpp"
#include "server.hpp"

namespace devserver {

namespace {

// Parses without exceptions, so stored text that is not JSON becomes null and does not fail the
// whole listing.
json parse_or_null(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

}  // namespace

// Registers the test-control endpoints. Every handler captures this, and the handlers that read
// changes() hold the database mutex across their own statement.
void Service::install_control(httplib::Server& server) {
  using Req = httplib::Request;
  using Res = httplib::Response;

  // Reports the current server time, as milliseconds and as ISO text, together with the offset
  // from real time.
  auto clock_json = [this] {
    const int64_t now = clock_.now_ms();
    return json{{"nowMs", now}, {"now", format_iso_ms(now)}, {"offsetMs", clock_.offset_ms()}};
  };
  server.Get("/__control/clock",
             [clock_json](const Req&, Res& res) { send_data(res, 200, clock_json()); });
  server.Post("/__control/clock", [this, clock_json](const Req& req, Res& res) {
    auto body = object_body(req, res);
    if (!body) return;
    Validator v(*body);
    // Ten 365-day years in milliseconds, 315360000000; offsets and advances beyond that are
    // validation errors.
    constexpr int64_t kTenYears = 10LL * 365 * 86'400'000;
    // offsetMs sets the offset outright, and advanceMs then moves from there, so a body carrying
    // both applies them in that order.
    if (auto offset = v.optional_integer("offsetMs", -kTenYears, kTenYears))
      clock_.set_offset_ms(*offset);
    if (auto advance = v.optional_integer("advanceMs", -kTenYears, kTenYears))
      clock_.advance_ms(*advance);
    if (!v.ok()) return v.send(res);
    send_data(res, 200, clock_json());
  });

  server.Post("/__control/faults", [this](const Req& req, Res& res) {
    auto body = object_body(req, res);
    if (!body) return;
    std::string problem;
    // When fault_from_json rejects the body it fills problem with the reason, which becomes the
    // validation message.
    auto fault = fault_from_json(*body, problem);
    if (!fault) {
      Validator v(*body);
      v.problem("fault", problem);
      return v.send(res);
    }
    // The answer's id is the one faults_.add returned for this fault.
    const int64_t id = faults_.add(*fault);
    log::info("fault {} armed on {} {}", id, fault->method, fault->path);
    send_data(res, 201, {{"id", id}});
  });
  server.Get("/__control/faults", [this](const Req&, Res& res) {
    json list = json::array();
    for (const auto& f : faults_.list()) list.push_back(fault_to_json(f));
    send_data(res, 200, list);
  });
  server.Delete("/__control/faults", [this](const Req&, Res& res) {
    faults_.clear();
    send_data(res, 200, {{"cleared", true}});
  });

  // Marks the device revoked. refresh then answers DEVICE_REVOKED for its sessions, and
  // finish_sign_in no longer reuses it.
  server.Post("/__control/devices/([^/]+)/revoke", [this](const Req& req, Res& res) {
    std::lock_guard lock(db_->mutex());
    if (auto r =
            db_->exec("UPDATE devices SET revoked = 1 WHERE id = ?", {std::string(req.matches[1])});
        !r) {
      return db_failure(res, r.error());
    }
    // changes() is read under the same lock, so it reports this UPDATE; zero rows means the id is
    // unknown.
    if (db_->changes() == 0) return send_error(res, 404, "NOT_FOUND", "no such device");
    send_data(res, 200, {{"revoked", true}});
  });
  // Ends the sessions of a device or of a user: {"deviceId": …} or {"userId": …}.
  server.Post("/__control/sessions/revoke", [this](const Req& req, Res& res) {
    auto body = object_body(req, res);
    if (!body) return;
    const std::string device = body->value("deviceId", std::string{});
    const std::string user = body->value("userId", std::string{});
    // Exactly one of the two must be non-empty.
    if (device.empty() == user.empty()) {
      Validator v(*body);
      v.problem("deviceId", "give deviceId or userId");
      return v.send(res);
    }
    std::lock_guard lock(db_->mutex());
    auto r = device.empty() ? db_->exec(
                                  "UPDATE sessions SET revoked_reason = 'admin' WHERE user_id = ? "
                                  "AND revoked_reason IS NULL",
                                  {user})
                            : db_->exec(
                                  "UPDATE sessions SET revoked_reason = 'admin' WHERE device_id = "
                                  "? AND revoked_reason IS NULL",
                                  {device});
    if (!r) return db_failure(res, r.error());
    // The answer counts only sessions ended now; sessions already ended keep their reason and are
    // not counted.
    send_data(res, 200, {{"revoked", db_->changes()}});
  });

  // Changes organisation settings; configVersion goes up by one unless given.
  server.Patch("/__control/organisations/([^/]+)/config", [this](const Req& req, Res& res) {
    auto body = object_body(req, res);
    if (!body) return;
    const std::string id = req.matches[1];
    std::lock_guard lock(db_->mutex());
    auto rows = db_->query("SELECT config FROM organisations WHERE id = ?", {id});
    if (!rows) return db_failure(res, rows.error());
    if (rows->empty()) return send_error(res, 404, "NOT_FOUND", "no such organisation");
    // Every body key must already exist in the stored config, so this endpoint can change settings
    // but never add new ones.
    json config = json::parse(rows->front().text(0));
    const json before = config;
    for (const auto& [key, value] : body->items()) {
      if (!config.contains(key)) {
        Validator v(*body);
        v.problem(key, "is not a configuration key");
        return v.send(res);
      }
      config[key] = value;
    }
    // Example: with stored configVersion 3, a body that changes an existing key gives 4. A body
    // equal to the stored values leaves 3, and a body carrying configVersion sets it as given.
    if (!body->contains("configVersion") && config != before) {
      config["configVersion"] = config.value("configVersion", 0) + 1;
    }
    if (auto r = db_->exec("UPDATE organisations SET config = ? WHERE id = ?", {config.dump(), id});
        !r) {
      return db_failure(res, r.error());
    }
    send_data(res, 200, config);
  });
  server.Post("/__control/organisations/([^/]+)/consent-version", [this](const Req& req, Res& res) {
    auto body = object_body(req, res);
    if (!body) return;
    Validator v(*body);
    auto version = v.text("version", 100);
    if (!v.ok()) return v.send(res);
    if (auto r = db_->exec("UPDATE organisations SET consent_version = ? WHERE id = ?",
                           {*version, std::string(req.matches[1])});
        !r) {
      return db_failure(res, r.error());
    }
    send_data(res, 200, {{"version", *version}});
  });
  // Enrols a user in two-factor sign-in (as the web app would) and answers the secret.
  server.Post("/__control/users/([^/]+)/mfa", [this](const Req& req, Res& res) {
    auto body = object_body(req, res);
    if (!body) return;
    // Without a secret in the body, a fixed default Base32 secret is stored and answered.
    const std::string secret = body->value("secret", std::string("JBFHX9CSUMMI2IFV"));
    if (!crypto::base32_decode(secret)) {
      Validator v(*body);
      v.problem("secret", "must be Base32");
      return v.send(res);
    }
    std::lock_guard lock(db_->mutex());  // changes() below must see this statement
    // The path segment is matched, lowercased, against the email column, not against a user id.
    if (auto r = db_->exec("UPDATE users SET totp_secret = ? WHERE email = ?",
                           {secret, lower_ascii(std::string(req.matches[1]))});
        !r) {
      return db_failure(res, r.error());
    }
    if (db_->changes() == 0) return send_error(res, 404, "NOT_FOUND", "no such user");
    send_data(res, 200, {{"secret", secret}});
  });

  server.Get("/__control/activities", [this](const Req& req, Res& res) {
    std::lock_guard lock(db_->mutex());
    // An empty or absent userId lists every activity, because the SQL test ? = '' turns the filter
    // off.
    const std::string user = req.get_param_value("userId");
    auto rows = db_->query(
        "SELECT id, user_id, organisation_id, device_id, body, state, create_requests, created_at, "
        "completed_at FROM activities WHERE (? = '' OR user_id = ?) ORDER BY created_at, id",
        {user, user});
    if (!rows) return db_failure(res, rows.error());
    json list = json::array();
    for (const auto& r : *rows) {
      // One images query runs per activity, all under the same lock.
      auto images = db_->query(
          "SELECT variant, size_bytes, sha256, stored_at FROM activity_images WHERE activity_id = "
          "?",
          {r.text(0)});
      if (!images) return db_failure(res, images.error());
      json stored = json::object();
      for (const auto& i : *images) {
        // Images are keyed by variant name, and each holds its size, digest and storage time.
        stored[i.text(0)] = {{"sizeBytes", i.integer(1)},
                             {"sha256", i.text(2)},
                             {"storedAt", format_iso_ms(i.integer(3))}};
      }
      list.push_back(
          {{"id", r.text(0)},
           {"userId", r.text(1)},
           {"organisationId", r.text(2)},
           {"deviceId", r.text(3)},
           {"activity", parse_or_null(r.text(4))},
           {"state", r.text(5)},
           {"createRequests", r.integer(6)},
           {"createdAt", format_iso_ms(r.integer(7))},
           {"completedAt", r.is_null(8) ? json(nullptr) : json(format_iso_ms(r.integer(8)))},
           {"images", stored}});
    }
    send_data(res, 200, list);
  });
  server.Get("/__control/activities/([^/]+)/images/([^/]+)", [this](const Req& req, Res& res) {
    const std::string id = req.matches[1];
    const std::string variant = req.matches[2];
    // The id must be a UUID and the variant one of three fixed names, so the built path stays
    // under blobs_dir.
    if (!is_uuid(id) || (variant != "original" && variant != "thumb" && variant != "tooltip")) {
      return send_error(res, 404, "NOT_FOUND", "no such image");
    }
    std::ifstream in(config_.blobs_dir / id / variant, std::ios::binary);
    if (!in) return send_error(res, 404, "NOT_FOUND", "no such image");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    res.set_content(bytes.str(), "application/octet-stream");
  });

  // Builds a handler for a table whose rows are user, organisation, device, JSON payload and
  // receive time, in that column order. payload_key names the payload field in the answer.
  auto listing = [this](const char* sql, const char* payload_key) {
    return [this, sql, payload_key](const Req&, Res& res) {
      auto rows = db_->query(sql);
      if (!rows) return db_failure(res, rows.error());
      json list = json::array();
      for (const auto& r : *rows) {
        list.push_back({{"userId", r.text(0)},
                        {"organisationId", r.text(1)},
                        {"deviceId", r.text(2)},
                        {payload_key, parse_or_null(r.text(3))},
                        {"receivedAt", format_iso_ms(r.integer(4))}});
      }
      send_data(res, 200, list);
    };
  };
  server.Get(
      "/__control/heartbeats",
      listing("SELECT user_id, organisation_id, device_id, body, received_at FROM heartbeats "
              "ORDER BY id",
              "heartbeat"));
  server.Get("/__control/diagnostics",
             listing("SELECT user_id, organisation_id, device_id, report, received_at FROM "
                     "diagnostics ORDER BY id",
                     "report"));
}

}  // namespace devserver
