#pragma once
// The organisation web service stand-in: state shared by the routes and their installation.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "crypto.hpp"
#include "database.hpp"
#include "faults.hpp"
#include "options.hpp"

namespace devserver {

using json = nlohmann::json;

struct ServiceConfig {
  Options options;
  std::string base_url;       // e.g. http://127.0.0.1:PORT, no trailing slash
  std::string control_token;  // guards /__control
  std::string storage_key;    // HMAC key of the storage URLs
  std::filesystem::path releases_dir;
  std::filesystem::path blobs_dir;
};

// Who is calling an authenticated route.
struct Caller {
  std::string user_id;
  std::string organisation_id;
  std::string session_id;
  std::string device_id;
};

// A sign-in step waiting for its second half (two-factor code or organisation choice).
struct PendingSignIn {
  enum class Kind { kMfa, kOrganisation } kind;
  std::string user_id;
  json device;
  int64_t expires_at_ms = 0;
  int attempts = 0;
};

class Service {
 public:
  Service(ServiceConfig config, std::unique_ptr<Database> db, crypto::MinisignKey update_key);

  void install(httplib::Server& server);

  ServerClock& clock() { return clock_; }
  const ServiceConfig& config() const { return config_; }

 private:
  // Infrastructure (server.cpp).
  httplib::Server::HandlerResponse before_route(const httplib::Request& req,
                                                httplib::Response& res);
  bool apply_cors(const httplib::Request& req, httplib::Response& res);
  // 401 answers when the bearer token does not stand; nullopt then.
  std::optional<Caller> authenticate(const httplib::Request& req, httplib::Response& res);
  // authenticate plus membership of the organisation named in the path.
  std::optional<Caller> organisation_caller(const httplib::Request& req, httplib::Response& res,
                                            const std::string& organisation_id);
  bool must_enrol_mfa(const std::string& user_id, const std::string& organisation_id);
  void db_failure(httplib::Response& res, const DbError& error);

  // Sign-in (routes_auth.cpp).
  void install_auth(httplib::Server& server);
  void login(const httplib::Request& req, httplib::Response& res);
  void login_mfa(const httplib::Request& req, httplib::Response& res);
  void login_organisation(const httplib::Request& req, httplib::Response& res);
  void refresh(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  // After the password (and code): sign in, ask for the organisation, or refuse.
  void continue_sign_in(httplib::Response& res, const std::string& user_id, const json& device);
  void finish_sign_in(httplib::Response& res, const std::string& user_id,
                      const std::string& organisation_id, const json& device);
  std::optional<json> issue_tokens(const std::string& session_id);
  json user_json(const std::string& user_id);
  std::string new_pending(PendingSignIn pending);
  std::optional<PendingSignIn> find_pending(const std::string& token, PendingSignIn::Kind kind);
  void drop_pending(const std::string& token);

  // Organisation routes and storage (routes_organisation.cpp).
  void install_organisation(httplib::Server& server);
  void get_config(const httplib::Request& req, httplib::Response& res);
  void heartbeat(const httplib::Request& req, httplib::Response& res);
  void get_consent(const httplib::Request& req, httplib::Response& res);
  void post_consent(const httplib::Request& req, httplib::Response& res);
  void get_projects(const httplib::Request& req, httplib::Response& res);
  void resolve_task(const httplib::Request& req, httplib::Response& res);
  void patch_user(const httplib::Request& req, httplib::Response& res);
  void create_activity(const httplib::Request& req, httplib::Response& res);
  void confirm_activity(const httplib::Request& req, httplib::Response& res);
  void put_storage(const httplib::Request& req, httplib::Response& res);
  void post_errors(const httplib::Request& req, httplib::Response& res);
  json consent_json(const std::string& user_id, const std::string& organisation_id);
  std::string storage_signature(const std::string& path, int64_t expires_s, int64_t size) const;

  // Update feed (routes_update.cpp).
  void install_update(httplib::Server& server);
  void update_feed(const httplib::Request& req, httplib::Response& res);
  void release_file(const httplib::Request& req, httplib::Response& res);
  std::string signature_for(const std::filesystem::path& file, const std::string& version);

  // Test control (routes_control.cpp).
  void install_control(httplib::Server& server);

  // The web app's two-factor enrolment page (routes_web.cpp).
  void install_web(httplib::Server& server);
  void enrolment_page(const httplib::Request& req, httplib::Response& res);
  void enrolment_start(const httplib::Request& req, httplib::Response& res);
  void enrolment_confirm(const httplib::Request& req, httplib::Response& res);

  ServiceConfig config_;
  std::unique_ptr<Database> db_;
  crypto::MinisignKey update_key_;
  ServerClock clock_;
  FaultTable faults_;

  std::mutex pending_mutex_;
  std::map<std::string, PendingSignIn> pending_;  // by token hash

  struct Attempts {
    int failures = 0;
    int64_t window_start_ms = 0;
  };
  std::mutex attempts_mutex_;
  std::map<std::string, Attempts> login_attempts_;  // by lower-cased email
  std::string dummy_password_hash_;

  // Enrolments between the password and the first code: the user and the new secret.
  struct PendingEnrolment {
    std::string user_id;
    std::string secret;  // Base32
    int64_t expires_at_ms = 0;
  };
  std::mutex enrolments_mutex_;
  std::map<std::string, PendingEnrolment> enrolments_;  // by token hash

  std::mutex signatures_mutex_;
  std::map<std::string, std::string> signatures_;  // by path + size + mtime + version
};

// Creates the tables when they are missing.
std::expected<void, DbError> create_schema(Database& db);

}  // namespace devserver
