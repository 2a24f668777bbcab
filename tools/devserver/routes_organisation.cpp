// Organisation routes: configuration, heartbeat, consent, projects and tasks, the account
// settings, diagnostics reports and the three-step activity upload with its storage URLs.
#include <array>
#include <fstream>
#include <optional>
#include <system_error>

#include "http_util.hpp"
#include "log.hpp"
#include "server.hpp"
#include "versions.hpp"

namespace devserver {

namespace {

// kVariantLimits, and the sizes and content_types arrays in create_activity, all use this index
// order.
constexpr std::array<const char*, 3> kVariants = {"original", "thumb", "tooltip"};
// Byte limits per variant, in the same order: 10 MiB for original, 512 KiB for thumb and 2 MiB for
// tooltip.
constexpr std::array<int64_t, 3> kVariantLimits = {10'485'760, 524'288, 2'097'152};
// A new capture may be at most 24 hours old and at most 5 minutes ahead of the server clock.
constexpr int64_t kMaxCaptureAgeMs = 86'400'000;
constexpr int64_t kMaxCaptureAheadMs = 300'000;
// Route prefix; its regex group makes req.matches[1] the organisation id.
const std::string kOrg = "/api/v1/organisations/([^/]+)";

// Returns the position in kVariants, or -1 for an unknown name. Matching is exact and
// case-sensitive.
int variant_index(std::string_view name) {
  for (size_t i = 0; i < kVariants.size(); ++i) {
    if (name == kVariants[i]) return static_cast<int>(i);
  }
  return -1;
}

// A non-negative decimal integer written with digits only, or nullopt.
std::optional<int64_t> parse_decimal(std::string_view text) {
  // At most 18 digits, so the value stays at or below 999999999999999999, under the int64 maximum,
  // and the loop cannot overflow. "0" parses to 0, while "", "+1" and " 1" are rejected.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Writes to a .tmp file beside the target and renames it into place, so a reader sees either the
// old file or the complete new one. Returns false if the flush or the rename fails; a failed
// directory creation surfaces as a failed write.
bool write_file_atomically(const std::filesystem::path& target, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  const auto temp = target.parent_path() / (target.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // flush reports whether the bytes reached the stream; the file closes at the end of the block,
    // before the rename.
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temp, target, ec);
  return !ec;
}

}  // namespace

// Registers the organisation routes and two more. Routes under kOrg receive the organisation id as
// matches[1], and the activity routes receive the activity id as matches[2]. The storage PUT gets
// the id and variant as matches[1] and [2] and is authorised by its signed URL, not by a caller
// check.
void Service::install_organisation(httplib::Server& server) {
  const auto bind = [this](void (Service::*fn)(const httplib::Request&, httplib::Response&)) {
    return
        [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  server.Get(kOrg + "/desktop/config", bind(&Service::get_config));
  server.Post(kOrg + "/desktop/heartbeat", bind(&Service::heartbeat));
  server.Post(kOrg + "/desktop/errors", bind(&Service::post_errors));
  server.Get(kOrg + "/me/consent", bind(&Service::get_consent));
  server.Post(kOrg + "/me/consent", bind(&Service::post_consent));
  server.Get(kOrg + "/me/projects", bind(&Service::get_projects));
  server.Post(kOrg + "/me/tasks/resolve", bind(&Service::resolve_task));
  server.Post(kOrg + "/activities", bind(&Service::create_activity));
  server.Post(kOrg + "/activities/([^/]+)/uploaded", bind(&Service::confirm_activity));
  server.Patch("/api/v1/users/me", bind(&Service::patch_user));
  server.Put("/storage/activities/([^/]+)/([^/]+)", bind(&Service::put_storage));
}

void Service::get_config(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  auto rows =
      db_->query("SELECT config FROM organisations WHERE id = ?", {caller->organisation_id});
  if (!rows) return db_failure(res, rows.error());
  if (rows->empty()) return send_error(res, 404, "ORGANISATION_NOT_FOUND", "no such organisation");
  // The stored config text is parsed and sent back unchanged.
  send_data(res, 200, json::parse(rows->front().text(0)));
}

// Records a heartbeat and tells the client whether its appVersion is below the organisation's
// minimum.
void Service::heartbeat(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto app_version = v.text("appVersion", 40);
  v.text("platform", 40);
  v.text("osVersion", 80, true);
  v.boolean("tracking");
  if (!v.ok()) return v.send(res);
  auto rows =
      db_->query("SELECT config FROM organisations WHERE id = ?", {caller->organisation_id});
  if (!rows) return db_failure(res, rows.error());
  if (rows->empty()) return send_error(res, 404, "ORGANISATION_NOT_FOUND", "no such organisation");
  const json config = json::parse(rows->front().text(0));
  if (auto r = db_->exec(
          "INSERT INTO heartbeats(user_id, organisation_id, device_id, body, received_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {caller->user_id, caller->organisation_id, caller->device_id, body->dump(),
           clock_.now_ms()});
      !r) {
    return db_failure(res, r.error());
  }
  // Without minSupportedVersion, 0.0.0 is used as the minimum; without configVersion, the answer
  // reports 1.
  const std::string minimum = config.value("minSupportedVersion", std::string("0.0.0"));
  send_data(res, 200,
            {{"minSupportedVersion", minimum},
             {"updateRequired", compare_versions(*app_version, minimum) < 0},
             {"configVersion", config.value("configVersion", json(1))}});
}

// Reports the organisation's current consent version and whether this user accepted that exact
// version. An acceptance of an older version fails the join and counts as not accepted. Null means
// no such organisation.
json Service::consent_json(const std::string& user_id, const std::string& organisation_id) {
  auto rows = db_->query(
      "SELECT o.consent_version, c.accepted_at FROM organisations o LEFT JOIN consents c "
      "ON c.organisation_id = o.id AND c.user_id = ? AND c.version = o.consent_version "
      "WHERE o.id = ?",
      {user_id, organisation_id});
  if (!rows || rows->empty()) return nullptr;
  const SqlRow& r = rows->front();
  return {{"version", r.text(0)},
          {"accepted", !r.is_null(1)},
          {"acceptedAt", r.is_null(1) ? json(nullptr) : json(r.text(1))}};
}

void Service::get_consent(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  const json consent = consent_json(caller->user_id, caller->organisation_id);
  if (consent.is_null())
    return send_error(res, 404, "ORGANISATION_NOT_FOUND", "no such organisation");
  send_data(res, 200, consent);
}

void Service::post_consent(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto version = v.text("version", 100);
  if (!v.ok()) return v.send(res);
  // The mutex is held across the version check, the insert and the re-read for the answer.
  std::lock_guard lock(db_->mutex());
  const json current = consent_json(caller->user_id, caller->organisation_id);
  if (current.is_null())
    return send_error(res, 404, "ORGANISATION_NOT_FOUND", "no such organisation");
  // The client must name the version it showed the user. A mismatch answers 409 with the current
  // version so the client can show the new notice.
  if (current["version"] != *version) {
    return send_error(
        res, 409, "CONSENT_VERSION_OUTDATED", "the tracking notice has changed",
        json::array({{{"field", "version"}, {"currentVersion", current["version"]}}}));
  }
  // The first agreement to a version is the one that counts.
  if (auto r = db_->exec(
          "INSERT OR IGNORE INTO consents(user_id, organisation_id, version, accepted_at) "
          "VALUES (?, ?, ?, ?)",
          {caller->user_id, caller->organisation_id, *version, format_iso_ms(clock_.now_ms())});
      !r) {
    return db_failure(res, r.error());
  }
  send_data(res, 200, consent_json(caller->user_id, caller->organisation_id));
}

// Lists the active projects the caller belongs to, each with its open tasks that are unassigned or
// assigned to the caller.
void Service::get_projects(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  std::lock_guard lock(db_->mutex());
  auto projects = db_->query(
      "SELECT p.id, p.name FROM projects p JOIN project_members pm ON pm.project_id = p.id "
      "WHERE p.organisation_id = ? AND pm.user_id = ? AND p.active = 1 ORDER BY p.name, p.id",
      {caller->organisation_id, caller->user_id});
  if (!projects) return db_failure(res, projects.error());
  json list = json::array();
  for (const auto& p : *projects) {
    auto tasks = db_->query(
        "SELECT id, description FROM tasks WHERE project_id = ? AND open = 1 "
        "AND (assignee_id IS NULL OR assignee_id = ?) ORDER BY created_at, id",
        {p.text(0), caller->user_id});
    if (!tasks) return db_failure(res, tasks.error());
    json open = json::array();
    for (const auto& t : *tasks) open.push_back({{"id", t.text(0)}, {"description", t.text(1)}});
    list.push_back({{"id", p.text(0)}, {"name", p.text(1)}, {"openTasks", open}});
  }
  send_data(res, 200, list);
}

// Finds an open task by its trimmed description, ignoring case, or creates one assigned to the
// caller. Repeating the call with the same text returns the same task with created false.
void Service::resolve_task(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto project_id = v.text("projectId", 200);
  auto text = v.text("text", 1000);
  if (!v.ok()) return v.send(res);
  const std::string description = trim_copy(*text);
  std::lock_guard lock(db_->mutex());
  auto project = db_->query(
      "SELECT p.active FROM projects p JOIN project_members pm ON pm.project_id = p.id "
      "WHERE p.id = ? AND p.organisation_id = ? AND pm.user_id = ?",
      {*project_id, caller->organisation_id, caller->user_id});
  if (!project) return db_failure(res, project.error());
  if (project->empty()) return send_error(res, 404, "PROJECT_NOT_FOUND", "no such project");
  if (project->front().integer(0) == 0) {
    return send_error(res, 422, "PROJECT_INACTIVE", "this project is inactive");
  }
  auto tasks = db_->query(
      "SELECT id, description FROM tasks WHERE project_id = ? AND open = 1 "
      "AND (assignee_id IS NULL OR assignee_id = ?) ORDER BY created_at, id",
      {*project_id, caller->user_id});
  if (!tasks) return db_failure(res, tasks.error());
  for (const auto& t : *tasks) {
    // Both texts are lowercased before comparing, so "Review" matches an open task named "review".
    if (lower_ascii(t.text(1)) == lower_ascii(description)) {
      return send_data(
          res, 200,
          {{"task", {{"id", t.text(0)}, {"description", t.text(1)}}}, {"created", false}});
    }
  }
  const std::string id = "tsk-" + crypto::random_hex(8);
  if (auto r = db_->exec("INSERT INTO tasks(id, project_id, description, assignee_id, created_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         {id, *project_id, description, caller->user_id, clock_.now_ms()});
      !r) {
    return db_failure(res, r.error());
  }
  send_data(res, 201, {{"task", {{"id", id}, {"description", description}}}, {"created", true}});
}

// Changes account settings from a fixed table of keys. Every key must be known and boolean, and
// all are validated before any is written.
void Service::patch_user(const httplib::Request& req, httplib::Response& res) {
  auto caller = authenticate(req, res);
  if (!caller) return;
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  // Maps request keys to column names; only these column names are ever placed into SQL text.
  static const std::map<std::string, std::string> kColumns = {
      {"minimizeToTray", "minimize_to_tray"}, {"hideTrayNotifications", "hide_tray_notifications"}};
  std::vector<std::pair<std::string, bool>> changes;
  for (const auto& [key, value] : body->items()) {
    const auto column = kColumns.find(key);
    if (column == kColumns.end()) {
      v.problem(key, "is not a setting of the account");
    } else if (auto b = v.boolean(key.c_str())) {
      changes.emplace_back(column->second, *b);
    }
  }
  // An empty object is rejected, not answered with the unchanged settings.
  if (v.ok() && changes.empty()) v.problem("body", "no setting to change");
  if (!v.ok()) return v.send(res);
  for (const auto& [column, value] : changes) {
    // The column name comes from the fixed table above, never from the request.
    if (auto r = db_->exec("UPDATE users SET " + column + " = ? WHERE id = ?",
                           {int64_t{value}, caller->user_id});
        !r) {
      return db_failure(res, r.error());
    }
  }
  send_data(res, 200, user_json(caller->user_id));
}

// Accepts 1 to 100 diagnostic reports. Each must be an object with a string level and a string
// message; any other fields are stored as given.
void Service::post_errors(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  const json* reports = body->contains("reports") ? &(*body)["reports"] : nullptr;
  if (!reports || !reports->is_array() || reports->empty() || reports->size() > 100) {
    v.problem("reports", "must be an array of 1 to 100 reports");
  } else {
    for (size_t i = 0; i < reports->size(); ++i) {
      const json& r = (*reports)[i];
      if (!r.is_object() || !r.contains("level") || !r["level"].is_string() ||
          !r.contains("message") || !r["message"].is_string()) {
        v.problem("reports[" + std::to_string(i) + "]", "needs a level and a message");
      }
    }
  }
  if (!v.ok()) return v.send(res);
  std::lock_guard lock(db_->mutex());
  // One diagnostics row is written per report, all under the database mutex.
  for (const json& r : *reports) {
    if (auto e = db_->exec(
            "INSERT INTO diagnostics(user_id, organisation_id, device_id, report, received_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {caller->user_id, caller->organisation_id, caller->device_id, r.dump(),
             clock_.now_ms()});
        !e) {
      return db_failure(res, e.error());
    }
  }
  send_data(res, 202, {{"accepted", reports->size()}});
}

// Signs method, path, expiry in seconds and size, joined by newlines, with the storage key.
// put_storage recomputes the signature from the request, so changing any of these in the URL
// invalidates it.
std::string Service::storage_signature(const std::string& path, int64_t expires_s,
                                       int64_t size) const {
  return crypto::hmac_sha256_hex(
      config_.storage_key,
      "PUT\n" + path + "\n" + std::to_string(expires_s) + "\n" + std::to_string(size));
}

// First upload step: validates the capture and its three image descriptions, then stores the
// activity or recognises a repeat of the same capture. It answers one signed PUT URL per image. A
// repeat with identical content gets 200 with fresh URLs; different content under the same id gets
// 409.
void Service::create_activity(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  auto body = object_body(req, res);
  if (!body) return;
  Validator v(*body);
  auto id = v.text("id", 36);
  if (id && !is_uuid(*id)) v.problem("id", "must be a UUID");
  auto captured_at = v.text("capturedAt", 40);
  std::optional<int64_t> captured_ms;
  if (captured_at) {
    captured_ms = parse_iso_utc(*captured_at);
    if (!captured_ms) v.problem("capturedAt", "must be UTC text like 2024-01-31T12:00:00.000Z");
  }
  auto interval = v.integer("intervalMinutes", 1, 1440);
  auto keyboard = v.integer("keyboardCount", 0, 1'000'000);
  auto mouse = v.integer("mouseCount", 0, 1'000'000);
  auto idle = v.optional_integer("idleSeconds", 0, 7200);
  auto title = v.optional_text("activeWindowTitle", 4096);
  auto app = v.optional_text("activeAppName", 1024);
  auto project_id = v.text("projectId", 200);
  auto task_id = v.optional_text("taskId", 200);
  auto custom = v.optional_text("customTaskName", 1000);
  auto monitors = v.integer("monitorCount", 1, 16);
  std::array<int64_t, 3> sizes{};
  std::array<std::string, 3> content_types;
  const json* variants = body->contains("variants") ? &(*body)["variants"] : nullptr;
  // Exactly three entries are required; duplicates and unknown names are caught below.
  if (!variants || !variants->is_array() || variants->size() != 3) {
    v.problem("variants", "must list the three images");
  } else {
    std::array<bool, 3> seen{};
    for (const json& item : *variants) {
      if (!item.is_object()) {
        v.problem("variants", "each entry must be an object");
        continue;
      }
      Validator iv(item);
      auto name = iv.text("variant", 20);
      auto type = iv.text("contentType", 100);
      const int index = name ? variant_index(*name) : -1;
      if (index < 0 || seen[static_cast<size_t>(index)]) {
        v.problem("variants", "needs original, thumb and tooltip once each");
        continue;
      }
      const auto i = static_cast<size_t>(index);
      seen[i] = true;
      // The limit depends on the variant; for example, a thumb of 600000 bytes exceeds 524288 and
      // fails.
      auto size = iv.integer("sizeBytes", 1, kVariantLimits[i]);
      if (type && *type != "image/webp" && *type != "image/png" && *type != "image/jpeg") {
        iv.problem("contentType", "must be an image type");
      }
      if (!iv.ok() || !size || !type) {
        v.problem(std::string("variants.") + kVariants[i],
                  "needs an image type and a size within the limit");
        continue;
      }
      sizes[i] = *size;
      content_types[i] = *type;
    }
  }
  if (!v.ok()) return v.send(res);

  // The stored form: what a repeat must match to count as the same capture.
  json activity = {{"id", lower_ascii(*id)},
                   {"capturedAt", format_iso_ms(*captured_ms)},
                   {"intervalMinutes", *interval},
                   {"keyboardCount", *keyboard},
                   {"mouseCount", *mouse},
                   {"idleSeconds", idle ? json(*idle) : json(nullptr)},
                   {"activeWindowTitle", title ? json(*title) : json(nullptr)},
                   {"activeAppName", app ? json(*app) : json(nullptr)},
                   {"projectId", *project_id},
                   {"taskId", task_id ? json(*task_id) : json(nullptr)},
                   {"customTaskName", custom ? json(*custom) : json(nullptr)},
                   {"monitorCount", *monitors},
                   {"variants", json::array()}};
  // Variants are stored in kVariants order whatever the request order, so a repeat that lists them
  // differently still compares equal.
  for (size_t i = 0; i < kVariants.size(); ++i) {
    activity["variants"].push_back(
        {{"variant", kVariants[i]}, {"contentType", content_types[i]}, {"sizeBytes", sizes[i]}});
  }
  // The stored id is lowercased, so repeats that differ only in letter case map to the same
  // activity.
  const std::string activity_id = activity["id"];
  const int64_t now = clock_.now_ms();

  std::lock_guard lock(db_->mutex());
  auto existing = db_->query("SELECT user_id, organisation_id, body FROM activities WHERE id = ?",
                             {activity_id});
  if (!existing) return db_failure(res, existing.error());
  bool created = false;
  if (!existing->empty()) {
    const SqlRow& row = existing->front();
    // A repeat must come from the same user and organisation and match the stored form exactly.
    if (row.text(0) != caller->user_id || row.text(1) != caller->organisation_id ||
        json::parse(row.text(2)) != activity) {
      return send_error(res, 409, "ACTIVITY_ID_CONFLICT",
                        "another capture was already sent under this id");
    }
    // create_requests counts every request for this activity, and the control API reads it back.
    if (auto r =
            db_->exec("UPDATE activities SET create_requests = create_requests + 1 WHERE id = ?",
                      {activity_id});
        !r) {
      return db_failure(res, r.error());
    }
  } else {
    // Only a new capture is held to the time window: a repeat after a long outage is answered.
    if (*captured_ms < now - kMaxCaptureAgeMs || *captured_ms > now + kMaxCaptureAheadMs) {
      return send_error(
          res, 422, "ACTIVITY_CAPTURED_AT_INVALID",
          "capturedAt is more than 24 hours old or in the future",
          json::array({{{"field", "capturedAt"}, {"serverTime", format_iso_ms(now)}}}));
    }
    auto project = db_->query(
        "SELECT 1 FROM projects p JOIN project_members pm ON pm.project_id = p.id "
        "WHERE p.id = ? AND p.organisation_id = ? AND pm.user_id = ?",
        {*project_id, caller->organisation_id, caller->user_id});
    if (!project) return db_failure(res, project.error());
    if (project->empty()) return send_error(res, 404, "PROJECT_NOT_FOUND", "no such project");
    if (task_id) {
      auto task = db_->query("SELECT 1 FROM tasks WHERE id = ? AND project_id = ?",
                             {*task_id, *project_id});
      if (!task) return db_failure(res, task.error());
      // An unknown task is reported as a validation problem on taskId.
      if (task->empty()) {
        Validator tv(*body);
        tv.problem("taskId", "is not a task of this project");
        return tv.send(res);
      }
    }
    // New activities start as awaiting_images; confirm_activity later moves them to complete.
    if (auto r = db_->exec("INSERT INTO activities(id, user_id, organisation_id, device_id, body, "
                           "state, created_at) "
                           "VALUES (?, ?, ?, ?, ?, 'awaiting_images', ?)",
                           {activity_id, caller->user_id, caller->organisation_id,
                            caller->device_id, activity.dump(), now});
        !r) {
      return db_failure(res, r.error());
    }
    created = true;
  }

  // The expiry is in whole seconds. For example, now at 1234567 ms with a TTL of 900 gives 1234 +
  // 900 = 2134; expiresAt shows 2134000 ms.
  const int64_t expires_s = now / 1000 + config_.options.storage_url_ttl_s;
  json uploads = json::array();
  for (size_t i = 0; i < kVariants.size(); ++i) {
    // The signed path must equal req.path at upload time, so it is built exactly as the storage
    // route matches it.
    const std::string path = "/storage/activities/" + activity_id + "/" + kVariants[i];
    const std::string url = config_.base_url + path + "?expires=" + std::to_string(expires_s) +
                            "&size=" + std::to_string(sizes[i]) +
                            "&signature=" + storage_signature(path, expires_s, sizes[i]);
    uploads.push_back(
        {{"variant", kVariants[i]},
         {"method", "PUT"},
         {"url", url},
         {"headers",
          {{"Content-Type", content_types[i]}, {"Content-Length", std::to_string(sizes[i])}}},
         {"expiresAt", format_iso_ms(expires_s * 1000)}});
  }
  send_data(res, created ? 201 : 200, {{"uploads", uploads}, {"created", created}});
}

// Second upload step: checks the signature, expiry, declared length, exact size and content type,
// then stores the bytes and records their SHA-256. The signature is the only authorisation for
// this write.
void Service::put_storage(const httplib::Request& req, httplib::Response& res) {
  const std::string activity_id = req.matches[1];
  const std::string variant = req.matches[2];
  const int index = variant_index(variant);
  const std::string path = req.path;
  // Whole decimal numbers only: "123abc" is not the 123 the URL was signed with.
  const auto expires = parse_decimal(req.get_param_value("expires"));
  const auto announced = parse_decimal(req.get_param_value("size"));
  const int64_t expires_s = expires.value_or(0);
  const int64_t size = announced.value_or(0);
  // An expiry of 0 is refused. The signature is compared in constant time against one recomputed
  // from the request path and the parsed query values.
  if (index < 0 || !is_uuid(activity_id) || !expires || !announced || expires_s == 0 ||
      !crypto::equal_constant_time(req.get_param_value("signature"),
                                   storage_signature(path, expires_s, size))) {
    return send_error(res, 403, "STORAGE_SIGNATURE_INVALID", "the upload URL is not valid");
  }
  // Example: an expiry of 2134 s is still valid at now 2134000 ms and has expired at 2134001.
  if (expires_s * 1000 < clock_.now_ms()) {
    return send_error(res, 403, "STORAGE_URL_EXPIRED", "the upload URL has expired");
  }
  // Chunked uploads are refused, and the connection is closed after this answer.
  if (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
    res.set_header("Connection", "close");
    return send_error(res, 411, "LENGTH_REQUIRED", "the upload needs a Content-Length");
  }
  // A body larger than announced gets 413 and a smaller one gets 400, so only the exact signed
  // size is stored.
  if (static_cast<int64_t>(req.body.size()) > size) {
    return send_error(res, 413, "PAYLOAD_TOO_LARGE", "the image is larger than announced");
  }
  if (static_cast<int64_t>(req.body.size()) != size) {
    return send_error(res, 400, "UPLOAD_SIZE_MISMATCH", "the image is smaller than announced");
  }
  std::lock_guard lock(db_->mutex());
  auto rows = db_->query("SELECT body, state FROM activities WHERE id = ?", {activity_id});
  if (!rows) return db_failure(res, rows.error());
  if (rows->empty()) return send_error(res, 404, "ACTIVITY_NOT_FOUND", "no such activity");
  // As a signed-URL store: the Content-Type announced for this image, exactly.
  std::string announced_type;
  // Parses without exceptions. A body that is not an object leaves announced_type empty, which
  // fails the check below.
  const json activity = json::parse(rows->front().text(0), nullptr, false);
  if (activity.is_object() && activity.contains("variants") && activity["variants"].is_array()) {
    for (const json& item : activity["variants"])
      if (item.is_object() && item.value("variant", "") == variant)
        announced_type = item.value("contentType", "");
  }
  if (announced_type.empty() || req.get_header_value("Content-Type") != announced_type) {
    return send_error(res, 400, "STORAGE_CONTENT_TYPE_MISMATCH",
                      "the Content-Type is not the one announced for this image");
  }
  const std::string digest = crypto::sha256_hex(req.body);
  // After confirmation, the stored digest decides: identical bytes get the same answer as before,
  // other bytes get 409.
  if (rows->front().text(1) == "complete") {
    // Confirmed images are final; the same bytes again are answered as before.
    auto stored =
        db_->query("SELECT sha256 FROM activity_images WHERE activity_id = ? AND variant = ?",
                   {activity_id, variant});
    if (!stored) return db_failure(res, stored.error());
    if (stored->empty() || stored->front().text(0) != digest) {
      return send_error(res, 409, "ACTIVITY_ALREADY_COMPLETE",
                        "the activity is confirmed; its images can no longer change");
    }
    return send_data(res, 200, {{"variant", variant}, {"sizeBytes", size}, {"sha256", digest}});
  }
  // The id is a checked UUID and the variant one of three names: the path stays in the data folder.
  if (!write_file_atomically(config_.blobs_dir / activity_id / variant, req.body)) {
    log::error("could not store an image of activity {}", activity_id);
    return send_error(res, 500, "STORAGE_WRITE_FAILED", "the image could not be stored",
                      json::array(), 5);
  }
  // INSERT OR REPLACE lets a variant be uploaded again before confirmation, with the newer digest
  // replacing the older one.
  if (auto r = db_->exec("INSERT OR REPLACE INTO activity_images(activity_id, variant, size_bytes, "
                         "sha256, stored_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         {activity_id, variant, size, digest, clock_.now_ms()});
      !r) {
    return db_failure(res, r.error());
  }
  send_data(res, 200, {{"variant", variant}, {"sizeBytes", size}, {"sha256", digest}});
}

// Final upload step: requires all three variants to be recorded, then marks the activity complete.
// Confirming again answers the same 200 and leaves completed_at unchanged.
void Service::confirm_activity(const httplib::Request& req, httplib::Response& res) {
  auto caller = organisation_caller(req, res, req.matches[1]);
  if (!caller) return;
  // The id is lowercased to match the form create_activity stored.
  const std::string activity_id = lower_ascii(std::string(req.matches[2]));
  std::lock_guard lock(db_->mutex());
  auto rows = db_->query(
      "SELECT state FROM activities WHERE id = ? AND user_id = ? AND organisation_id = ?",
      {activity_id, caller->user_id, caller->organisation_id});
  if (!rows) return db_failure(res, rows.error());
  if (rows->empty()) return send_error(res, 404, "ACTIVITY_NOT_FOUND", "no such activity");
  auto images =
      db_->query("SELECT variant FROM activity_images WHERE activity_id = ?", {activity_id});
  if (!images) return db_failure(res, images.error());
  json missing = json::array();
  // Each missing variant becomes one error detail that names it.
  for (const char* name : kVariants) {
    bool found = false;
    for (const auto& r : *images) found = found || r.text(0) == name;
    if (!found) missing.push_back({{"field", name}, {"message", "not uploaded yet"}});
  }
  if (!missing.empty()) {
    return send_error(res, 409, "ACTIVITY_UPLOAD_INCOMPLETE", "an image is still missing", missing);
  }
  if (auto r = db_->exec("UPDATE activities SET state = 'complete', completed_at = ? WHERE id = ? "
                         "AND state != 'complete'",
                         {clock_.now_ms(), activity_id});
      !r) {
    return db_failure(res, r.error());
  }
  send_data(res, 200, {{"id", activity_id}, {"state", "complete"}});
}

}  // namespace devserver
