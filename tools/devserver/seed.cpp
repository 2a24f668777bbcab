/*
 * Fills the database with a fixed set of demo organisations, users, memberships, projects, project
 * members and tasks, then returns the KEY=VALUE lines a tester needs to sign in. Rows are added
 * with INSERT OR IGNORE, so repeated starts keep existing rows. Password hashes, disabled flags,
 * the two-factor secret and the recovery codes are rewritten on every start so the returned values
 * stay true. All statements run under the database mutex, and errors are collected rather than
 * stopping the run; the first one is reported only after every statement has been tried.
 */
#include "seed.hpp"

#include <nlohmann/json.hpp>

#include "crypto.hpp"

namespace devserver {

namespace {

// One demo account. key becomes the suffix of its printed line, and disabled is written to the
// users row on every seed, not only on first insert.
struct DemoUser {
  const char* id;
  const char* email;
  const char* name;
  const char* key;  // printed as DEMO_USER_<key>
  bool disabled;
};

// The order here is the order of the DEMO_USER_ lines in the result. usr-loner gets no membership
// below.
constexpr DemoUser kUsers[] = {
    {"usr-member", "member@quorvel.test", "Mia Member", "PLAIN", false},
    {"usr-mfa", "mfa@quorvel.test", "Tom Twofactor", "MFA", false},
    {"usr-multi", "multi@quorvel.test", "Max Multi", "MULTI_ORGANISATION", false},
    {"usr-owner", "owner@quorvel.test", "Olga Owner", "OWNER_MUST_ENROL", false},
    {"usr-disabled", "disabled@quorvel.test", "Dora Disabled", "DISABLED", true},
    {"usr-loner", "loner@quorvel.test", "Leo Loner", "NO_ORGANISATION", false},
};

// Short capture intervals so that a demo shows captures within a minute or two.
nlohmann::json demo_config() {
  // Both organisations get this same object, serialised once in seed_demo.
  return {{"captureIntervalMinMinutes", 1},
          {"captureIntervalMaxMinutes", 2},
          {"minActivityThreshold", 0},
          {"captureAllMonitors", true},
          {"blurScreenshots", false},
          {"minSupportedVersion", "2.0.0"},
          {"configVersion", 1},
          {"taskReminderMinutes", 15},
          {"selfDeleteWindowDays", 7}};
}

}  // namespace

std::expected<PrintedValues, std::string> seed_demo(Database& db, const Options& options,
                                                    int64_t now_ms) {
  // Held until return, so these statements do not interleave with other code that takes the same
  // mutex.
  std::lock_guard lock(db.mutex());
  std::vector<std::string> failures;
  // run records the error message and carries on, so one failed statement does not stop the later
  // ones; failures is checked once, at the end.
  auto run = [&](std::string_view sql, const std::vector<SqlValue>& params) {
    if (auto r = db.exec(sql, params); !r) failures.push_back(r.error().message);
  };
  // Checked before any write, so an invalid secret returns with nothing changed.
  if (!crypto::base32_decode(options.mfa_secret)) {
    return std::unexpected("--mfa-secret is not Base32");
  }
  // One hash is computed and shared by every demo account, so all of them accept the same demo
  // password.
  auto hash = crypto::hash_password(options.demo_password);
  if (!hash) return std::unexpected(hash.error());

  const std::string config = demo_config().dump();
  // org-acme requires two-factor for owners and admins (require_admin_mfa = 1), while org-globex
  // does not; Service::must_enrol_mfa reads this flag.
  run("INSERT OR IGNORE INTO organisations(id, name, config, consent_version, require_admin_mfa) "
      "VALUES (?, ?, ?, ?, 1)",
      {std::string("org-acme"), std::string("Acme Studio"), config, std::string("2024-06-01")});
  run("INSERT OR IGNORE INTO organisations(id, name, config, consent_version, require_admin_mfa) "
      "VALUES (?, ?, ?, ?, 0)",
      {std::string("org-globex"), std::string("Globex Labs"), config, std::string("2024-06-01")});

  for (const DemoUser& u : kUsers) {
    run("INSERT OR IGNORE INTO users(id, email, name, password_hash) VALUES (?, ?, ?, ?)",
        {std::string(u.id), std::string(u.email), std::string(u.name), *hash});
    // Runs for new and existing rows alike, so a different demo password on a later start takes
    // effect and the disabled flag is restored.
    run("UPDATE users SET password_hash = ?, disabled = ? WHERE id = ?",
        {*hash, int64_t{u.disabled}, std::string(u.id)});
  }
  run("UPDATE users SET totp_secret = ?, totp_last_step = 0 WHERE id = 'usr-mfa'",
      {options.mfa_secret});
  // usr-owner is owner of org-acme, which requires admin two-factor, so clearing its secret on
  // every start makes must_enrol_mfa true and its org-acme calls get MFA_ENROLMENT_REQUIRED.
  run("UPDATE users SET totp_secret = NULL WHERE id = 'usr-owner'", {});

  // usr-multi is in both organisations, as admin of org-globex. An existing membership keeps its
  // old role because the insert is ignored.
  const std::vector<std::tuple<const char*, const char*, const char*>> memberships = {
      {"usr-member", "org-acme", "member"}, {"usr-mfa", "org-acme", "member"},
      {"usr-multi", "org-acme", "member"},  {"usr-multi", "org-globex", "admin"},
      {"usr-owner", "org-acme", "owner"},   {"usr-disabled", "org-acme", "member"},
  };
  for (const auto& [user, org, role] : memberships) {
    run("INSERT OR IGNORE INTO memberships(user_id, organisation_id, role) VALUES (?, ?, ?)",
        {std::string(user), std::string(org), std::string(role)});
  }

  // prj-archive is stored inactive (active = 0).
  const std::vector<std::tuple<const char*, const char*, const char*, int64_t>> projects = {
      {"prj-website", "org-acme", "Website redesign", 1},
      {"prj-mobile", "org-acme", "Mobile app", 1},
      {"prj-archive", "org-acme", "Old archive", 0},
      {"prj-research", "org-globex", "Research", 1},
  };
  for (const auto& [id, org, name, active] : projects) {
    run("INSERT OR IGNORE INTO projects(id, organisation_id, name, active) VALUES (?, ?, ?, ?)",
        {std::string(id), std::string(org), std::string(name), active});
  }
  // All five org-acme users join all three org-acme projects: 5 × 3 = 15 rows. Only usr-multi
  // joins prj-research, below.
  for (const char* user : {"usr-member", "usr-mfa", "usr-multi", "usr-owner", "usr-disabled"}) {
    for (const char* project : {"prj-website", "prj-mobile", "prj-archive"}) {
      run("INSERT OR IGNORE INTO project_members(project_id, user_id) VALUES (?, ?)",
          {std::string(project), std::string(user)});
    }
  }
  run("INSERT OR IGNORE INTO project_members(project_id, user_id) VALUES ('prj-research', "
      "'usr-multi')",
      {});

  const std::vector<std::tuple<const char*, const char*, const char*>> tasks = {
      {"tsk-landing", "prj-website", "Draft the landing page"},
      {"tsk-navbar", "prj-website", "Fix the navigation bar"},
      {"tsk-survey", "prj-research", "Summarise the user survey"},
  };
  for (const auto& [id, project, description] : tasks) {
    // created_at comes from now_ms only when the task is first inserted; later starts keep the old
    // value.
    run("INSERT OR IGNORE INTO tasks(id, project_id, description, created_at) VALUES (?, ?, ?, ?)",
        {std::string(id), std::string(project), std::string(description), now_ms});
  }

  // Fresh single-use recovery codes on every start; only their hashes are kept.
  run("DELETE FROM recovery_codes WHERE user_id = 'usr-mfa'", {});
  std::string codes;
  // Eight codes of the form hex-hex. The hash is taken over the code with its dash removed, so a
  // code matches only when hashed without the dash.
  for (int i = 0; i < 8; ++i) {
    const std::string code = crypto::random_hex(4) + "-" + crypto::random_hex(4);
    std::string normal = code;
    std::erase(normal, '-');
    run("INSERT INTO recovery_codes(user_id, code_hash) VALUES ('usr-mfa', ?)",
        {crypto::token_hash(normal)});
    // The first code gets no leading comma, giving "a-b,c-d,…".
    codes += (i ? "," : "") + code;
  }
  // Returns before the printed lines are built, so a partly failed seed prints nothing.
  if (!failures.empty()) return std::unexpected("seeding failed: " + failures.front());

  // Lines are appended in the order they are printed: password, one line per user, then secret,
  // codes and ids.
  PrintedValues out;
  out.emplace_back("DEMO_PASSWORD", options.demo_password);
  for (const DemoUser& u : kUsers) out.emplace_back(std::string("DEMO_USER_") + u.key, u.email);
  out.emplace_back("DEMO_MFA_SECRET", options.mfa_secret);
  out.emplace_back("DEMO_RECOVERY_CODES", codes);
  out.emplace_back("DEMO_ORGANISATION_ID", "org-acme");
  out.emplace_back("DEMO_SECOND_ORGANISATION_ID", "org-globex");
  out.emplace_back("DEMO_PROJECT_ID", "prj-website");
  out.emplace_back("DEMO_TASK_ID", "tsk-landing");
  return out;
}

}  // namespace devserver
