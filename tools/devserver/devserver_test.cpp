// Integration tests over real HTTP on 127.0.0.1 against a started quorvel-devserver.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "crypto.hpp"
#include "devserver_process.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using quorvel::testing::DevServerProcess;

// One HTTP exchange as the tests see it. The parsed JSON and the raw text are both kept, so tests
// can check error envelopes and byte-exact downloads alike.
struct Answer {
  int status = 0;  // 0: no answer (transport failure)
  json body;
  httplib::Headers headers;
  std::string raw;
  // Finds the first header with that name and gives "" when it is absent, so tests can compare
  // missing CORS or Retry-After headers against "" directly.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // Reads error.code from an error envelope. Success answers, non-JSON bodies and envelopes
  // without a code all give "", which the task-resolve cases compare against for their 2xx
  // answers.
  std::string code() const { return body.contains("error") ? body["error"].value("code", "") : ""; }
};

class DevServerTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F: crypto is initialised ahead of any decode, hash or TOTP call made in
  // this process, and then a DevServerProcess is started for that test.
  void SetUp() override {
    ASSERT_TRUE(devserver::crypto::init());
    auto started = DevServerProcess::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // The shared client points at the started process. Tests that need other connection behaviour,
    // such as keep-alive, parallel threads or chunked bodies, build their own clients with the
    // same base URL.
    client_ = std::make_unique<httplib::Client>(server_->base_url());
  }

  // Every API request goes through here. A non-empty token becomes a Bearer Authorization header
  // and a null body is sent as an empty string. Any method other than GET, PATCH, DELETE or
  // OPTIONS is sent as POST.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              const std::string& token = "", httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string text = body.is_null() ? std::string() : body.dump();
    // The immediately invoked lambda picks the httplib call by method. The GET, DELETE and OPTIONS
    // branches send no body even when one is given.
    httplib::Result r = [&] {
      if (method == "GET") return client_->Get(path, headers);
      if (method == "PATCH") return client_->Patch(path, headers, text, "application/json");
      if (method == "DELETE") return client_->Delete(path, headers);
      if (method == "OPTIONS") return client_->Options(path, headers);
      return client_->Post(path, headers, text, "application/json");
    }();
    Answer a;
    // A Result without a response means the connection failed or closed without an answer. The
    // status then stays 0, which the drop-fault test relies on.
    if (!r) return a;
    a.status = r->status;
    a.headers = r->headers;
    a.raw = r->body;
    // Parsing with exceptions off turns an empty or non-JSON body, such as image bytes or an HTML
    // page, into a discarded value instead of throwing. raw still holds the exact bytes.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  // Control endpoints live under /__control. They are authorised by an X-Control-Token header
  // carrying the CONTROL_TOKEN value, never by a Bearer token, and answer 403 without it.
  Answer control(const std::string& method, const std::string& path, const json& body = nullptr) {
    return call(method, "/__control" + path, body, "",
                {{"X-Control-Token", server_->value("CONTROL_TOKEN")}});
  }
  // The same device description goes with every sign-in, including each thread of the parallel
  // throttle test.
  static json device() {
    return {{"installId", "install-1"},
            {"platform", "LINUX"},
            {"osVersion", "Debian 12"},
            {"appVersion", "2.0.4"},
            {"hostname", "test-host"}};
  }
  // An empty password means the demo password, so a test that wants a wrong password must pass a
  // non-empty one. The refusal cases with "" therefore sign in with the right password and are
  // refused for the account's state.
  Answer login(const std::string& email, const std::string& password = "") {
    return call("POST", "/api/v1/auth/desktop/login",
                {{"email", email},
                 {"password", password.empty() ? server_->value("DEMO_PASSWORD") : password},
                 {"device", device()}});
  }
  // Codes come from the server's adjustable clock rather than the local one, so they still match
  // after the clock is advanced. The step is nowMs / 1000 / 30; for example, nowMs 95,000 gives 95
  // seconds and step 3.
  std::string totp_now() {
    const int64_t now_ms = control("GET", "/clock").body["data"]["nowMs"];
    auto secret = devserver::crypto::base32_decode(server_->value("DEMO_MFA_SECRET"));
    return devserver::crypto::totp_text(*secret, now_ms / 1000 / 30);
  }
  // Signs in the plain demo user; answers the "signed_in" data.
  json signed_in() {
    // EXPECT rather than ASSERT: a failed sign-in is reported, but whatever data holds is still
    // returned and the calling test carries on.
    Answer a = login(server_->value("DEMO_USER_PLAIN"));
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["data"];
  }
  // Builds paths under the demo organisation. For example, "/me/projects" becomes
  // "/api/v1/organisations/" plus DEMO_ORGANISATION_ID plus "/me/projects".
  std::string org_path(const std::string& rest) {
    return "/api/v1/organisations/" + server_->value("DEMO_ORGANISATION_ID") + rest;
  }

  std::unique_ptr<DevServerProcess> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DevServerTest, TheThreeSignInPathsEndSignedIn) {
  // Password only.
  Answer plain = login("  Member@Quorvel.TEST ");
  // The address was sent with surrounding spaces and mixed case, so a 200 here shows the account
  // lookup trims the address and ignores case.
  ASSERT_EQ(plain.status, 200) << plain.raw;
  EXPECT_EQ(plain.body["data"]["status"], "signed_in");
  EXPECT_EQ(plain.body["data"]["organisation"]["id"], "org-acme");
  EXPECT_EQ(plain.body["data"]["mfaEnrolmentRequired"], false);
  // Each of these fields must be present in a signed_in answer; only their presence is checked.
  for (const char* key :
       {"accessToken", "expiresIn", "refreshToken", "refreshExpiresAt", "user", "deviceId"}) {
    EXPECT_TRUE(plain.body["data"].contains(key)) << key;
  }

  // Password, then a wrong code, then the authenticator code; the same code cannot be replayed.
  Answer mfa = login(server_->value("DEMO_USER_MFA"));
  ASSERT_EQ(mfa.body["data"]["status"], "mfa_required") << mfa.raw;
  const std::string challenge = mfa.body["data"]["challengeId"];
  const std::string code = totp_now();
  // Picks a six-digit code that is sure to differ from the current one, so the refusal cannot be a
  // lucky match.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(
      call("POST", "/api/v1/auth/desktop/login/mfa", {{"challengeId", challenge}, {"code", wrong}})
          .code(),
      "MFA_CODE_INVALID");
  Answer ok =
      call("POST", "/api/v1/auth/desktop/login/mfa", {{"challengeId", challenge}, {"code", code}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["data"]["status"], "signed_in");
  // The successful code consumed the challenge, so the same challenge id is now unknown.
  EXPECT_EQ(
      call("POST", "/api/v1/auth/desktop/login/mfa", {{"challengeId", challenge}, {"code", code}})
          .code(),
      "MFA_CHALLENGE_INVALID");
  // A fresh challenge still refuses the code already used in this time step. Use of a code is
  // therefore tracked beyond the single challenge it was entered for.
  Answer again = login(server_->value("DEMO_USER_MFA"));
  EXPECT_EQ(call("POST", "/api/v1/auth/desktop/login/mfa",
                 {{"challengeId", again.body["data"]["challengeId"]}, {"code", code}})
                .code(),
            "MFA_CODE_INVALID");

  // A recovery code works once.
  const std::string recovery = server_->value("DEMO_RECOVERY_CODES").substr(0, 17);
  // The same recovery code is tried on two fresh challenges. It is accepted with 200 the first
  // time and refused with 401 the second, because it was spent.
  for (int expected : {200, 401}) {
    Answer step = login(server_->value("DEMO_USER_MFA"));
    Answer r =
        call("POST", "/api/v1/auth/desktop/login/mfa",
             {{"challengeId", step.body["data"]["challengeId"]}, {"recoveryCode", recovery}});
    EXPECT_EQ(r.status, expected) << r.raw;
  }

  // Two organisations: choose one.
  Answer multi = login(server_->value("DEMO_USER_MULTI_ORGANISATION"));
  // A user in two organisations gets a selection token and the list of organisations instead of
  // tokens. The chosen id is sent back together with that token.
  ASSERT_EQ(multi.body["data"]["status"], "organisation_required") << multi.raw;
  EXPECT_EQ(multi.body["data"]["organisations"].size(), 2u);
  Answer chosen = call("POST", "/api/v1/auth/desktop/login/organisation",
                       {{"selectionToken", multi.body["data"]["selectionToken"]},
                        {"organisationId", server_->value("DEMO_SECOND_ORGANISATION_ID")}});
  ASSERT_EQ(chosen.status, 200) << chosen.raw;
  EXPECT_EQ(chosen.body["data"]["organisation"]["name"], "Globex Labs");

  // The owner signs in but must enrol before using the organisation.
  Answer owner = login(server_->value("DEMO_USER_OWNER_MUST_ENROL"));
  ASSERT_EQ(owner.status, 200) << owner.raw;
  // Enrolment is required, yet sign-in still succeeds. The refusal comes only when the token is
  // used on an organisation route, as 403 rather than 401, because the token itself is valid.
  EXPECT_EQ(owner.body["data"]["mfaEnrolmentRequired"], true);
  Answer config =
      call("GET", org_path("/desktop/config"), nullptr, owner.body["data"]["accessToken"]);
  EXPECT_EQ(config.status, 403);
  EXPECT_EQ(config.code(), "MFA_ENROLMENT_REQUIRED");
}

// The web app's enrolment page: the password, a new key, and its first code turn two-factor
// sign-in on; a wrong password or code changes nothing.
TEST_F(DevServerTest, TheEnrolmentPageTurnsOnTwoFactorSignIn) {
  const std::string owner = server_->value("DEMO_USER_OWNER_MUST_ENROL");
  const std::string password = server_->value("DEMO_PASSWORD");
  // Posts an HTML form with url-encoded fields. It answers the status and body, or 0 and "" when
  // no answer came.
  auto post = [&](const std::string& path, const httplib::Params& form) {
    auto r = client_->Post(path, form);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  };
  auto page = client_->Get("/profile/security");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The security page is served without any token and offers a password field.
  EXPECT_NE(page->body.find(R"(name="password")"), std::string::npos);

  EXPECT_EQ(post("/profile/security", {{"email", owner}, {"password", "wrong"}}).first, 401);
  auto [status, body] = post("/profile/security", {{"email", owner}, {"password", password}});
  ASSERT_EQ(status, 200) << body;
  std::smatch token, secret;
  // The set-up token sits in a hidden form input, and the new key is shown as base32 text (A–Z,
  // 2–7 and spaces) in the secret code element. Both are scraped from the HTML.
  ASSERT_TRUE(std::regex_search(body, token, std::regex(R"re(name="token" value="([^"]+)")re")));
  ASSERT_TRUE(
      std::regex_search(body, secret, std::regex(R"re(<code id="secret">([A-Z2-7 ]+)</code>)re")));
  const auto key = devserver::crypto::base32_decode(secret[1].str());
  ASSERT_TRUE(key);
  // The key comes from the page, not from the demo values, so the code is derived here from the
  // server clock the same way totp_now does it.
  const int64_t now_ms = control("GET", "/clock").body["data"]["nowMs"];
  const int64_t step = now_ms / 1000 / 30;

  // A seven-character code is refused as malformed with 422. The sign-in that follows shows
  // two-factor sign-in is still off.
  EXPECT_EQ(post("/profile/security/confirm", {{"token", token[1]}, {"code", "000000x"}}).first,
            422);
  EXPECT_EQ(login(owner, password).body["data"]["status"], "signed_in") << "not on before a code";
  // The first correct code for the current step confirms the set-up. After it, the same owner's
  // sign-in stops at mfa_required.
  auto confirmed = post("/profile/security/confirm",
                        {{"token", token[1]}, {"code", devserver::crypto::totp_text(*key, step)}});
  EXPECT_EQ(confirmed.first, 200) << confirmed.second;
  EXPECT_EQ(login(owner, password).body["data"]["status"], "mfa_required");
  // The confirmation consumed the token, so any further confirmation with it is answered 410
  // whatever code is sent.
  EXPECT_EQ(post("/profile/security/confirm", {{"token", token[1]}, {"code", "123456"}}).first, 410)
      << "a set-up is used once";
}

// Each refusal carries its own status and code, plus one request id that appears both in the
// X-Request-Id header and in error.requestId.
TEST_F(DevServerTest, SignInRefusalsCarryTheirCodes) {
  // An unknown address gets the same 401 INVALID_CREDENTIALS as a wrong password for a known one.
  const struct {
    std::string email, password;
    int status;
    const char* code;
  } cases[] = {
      {server_->value("DEMO_USER_PLAIN"), "wrong-password", 401, "INVALID_CREDENTIALS"},
      {"nobody@quorvel.test", "whatever-1", 401, "INVALID_CREDENTIALS"},
      {server_->value("DEMO_USER_DISABLED"), "", 403, "ACCOUNT_DISABLED"},
      {server_->value("DEMO_USER_NO_ORGANISATION"), "", 403, "NO_ORGANISATION"},
  };
  for (const auto& c : cases) {
    Answer a = login(c.email, c.password);
    EXPECT_EQ(a.status, c.status) << c.email;
    EXPECT_EQ(a.code(), c.code) << c.email;
    EXPECT_FALSE(a.header("X-Request-Id").empty());
    EXPECT_EQ(a.body["error"]["requestId"], a.header("X-Request-Id"));
  }
  // Repeated failures for one address are throttled with a delay to wait.
  Answer last;
  // Only the sixth answer is kept. The parallel test expects exactly five 401s, so the sixth
  // attempt is the first one throttled. The address needs no matching account.
  for (int i = 0; i < 6; ++i) last = login("throttled@quorvel.test", "wrong-password");
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.code(), "TOO_MANY_ATTEMPTS");
  // A 429 must say how long to wait; only the presence of the header is checked here.
  EXPECT_FALSE(last.header("Retry-After").empty());
  // Unknown challenge ids and unknown selection tokens each get their own code.
  EXPECT_EQ(
      call("POST", "/api/v1/auth/desktop/login/mfa", {{"challengeId", "nope"}, {"code", "123456"}})
          .code(),
      "MFA_CHALLENGE_INVALID");
  EXPECT_EQ(call("POST", "/api/v1/auth/desktop/login/organisation",
                 {{"selectionToken", "nope"}, {"organisationId", "org-acme"}})
                .code(),
            "DESKTOP_SELECTION_INVALID");
}

// Each refresh hands out a new refresh token. Presenting one that was already rotated revokes
// every token descended from the same sign-in.
TEST_F(DevServerTest, RefreshRotatesAndAReusedTokenEndsTheWholeFamily) {
  json first = signed_in();
  Answer second =
      call("POST", "/api/v1/auth/desktop/refresh", {{"refreshToken", first["refreshToken"]}});
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body["data"]["status"], "signed_in");
  EXPECT_NE(second.body["data"]["refreshToken"], first["refreshToken"]);
  const std::string access = second.body["data"]["accessToken"];
  EXPECT_EQ(call("GET", org_path("/desktop/config"), nullptr, access).status, 200);

  // first's refresh token was already rotated into second's, so sending it again counts as reuse.
  Answer reuse =
      call("POST", "/api/v1/auth/desktop/refresh", {{"refreshToken", first["refreshToken"]}});
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(reuse.code(), "AUTH_REFRESH_REUSED");
  // The newest token of the family and its access token are gone too.
  EXPECT_EQ(call("POST", "/api/v1/auth/desktop/refresh",
                 {{"refreshToken", second.body["data"]["refreshToken"]}})
                .code(),
            "AUTH_REFRESH_REUSED");
  // The access token issued alongside the rotated refresh token is now refused as revoked, not as
  // expired.
  EXPECT_EQ(call("GET", org_path("/desktop/config"), nullptr, access).code(),
            "AUTH_SESSION_REVOKED");
}

TEST_F(DevServerTest, AccessTokensExpireAndRevocationsEndSessions) {
  json session = signed_in();
  const std::string access = session["accessToken"];
  const struct {
    std::string token;
    const char* code;
  } cases[] = {{"", "AUTH_TOKEN_MISSING"}, {"not-a-token", "AUTH_TOKEN_INVALID"}};
  // An empty token sends no Authorization header at all, which gives AUTH_TOKEN_MISSING. A token
  // that is present but unparseable gives AUTH_TOKEN_INVALID.
  for (const auto& c : cases) {
    Answer a = call("GET", org_path("/me/projects"), nullptr, c.token);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.code(), c.code);
  }
  // Moves the server clock forward 16 minutes (16 × 60,000 = 960,000 ms). The access token has
  // then expired, while the refresh token from the same sign-in still works.
  ASSERT_EQ(control("POST", "/clock", {{"advanceMs", 16 * 60'000}}).status, 200);
  EXPECT_EQ(call("GET", org_path("/me/projects"), nullptr, access).code(), "AUTH_TOKEN_EXPIRED");
  Answer refreshed =
      call("POST", "/api/v1/auth/desktop/refresh", {{"refreshToken", session["refreshToken"]}});
  ASSERT_EQ(refreshed.status, 200);

  // Revoking by deviceId ends that session, so even the access token just issued by the refresh is
  // refused.
  ASSERT_EQ(control("POST", "/sessions/revoke", {{"deviceId", session["deviceId"]}}).status, 200);
  EXPECT_EQ(
      call("GET", org_path("/me/projects"), nullptr, refreshed.body["data"]["accessToken"]).code(),
      "AUTH_SESSION_REVOKED");

  json other = signed_in();
  // A second sign-in opens a new session. Revoking its device refuses both its access token and
  // its refresh token with DEVICE_REVOKED. get<std::string> is needed because a json value cannot
  // be joined to a string with +.
  ASSERT_EQ(control("POST", "/devices/" + other["deviceId"].get<std::string>() + "/revoke").status,
            200);
  EXPECT_EQ(call("GET", org_path("/me/projects"), nullptr, other["accessToken"]).code(),
            "DEVICE_REVOKED");
  EXPECT_EQ(call("POST", "/api/v1/auth/desktop/refresh", {{"refreshToken", other["refreshToken"]}})
                .code(),
            "DEVICE_REVOKED");
}

// What the desktop uploader sends: create, PUT each image to its descriptor, confirm.
class UploadTest : public DevServerTest {
 protected:
  // Deterministic pseudo-random image bytes: the same seed always gives the same bytes, so sizes
  // and SHA-256 values are reproducible. Each byte is the low eight bits of one generator output.
  static std::string bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
  }
  // Builds a create-activity body whose three variants declare the sizes of images_ in kVariants
  // order. The upload descriptors that come back are therefore signed for exactly those images.
  json activity(const std::string& id, int64_t captured_ms) {
    json variants = json::array();
    for (size_t i = 0; i < 3; ++i) {
      variants.push_back({{"variant", kVariants[i]},
                          {"contentType", "image/webp"},
                          {"sizeBytes", images_[i].size()}});
    }
    return {{"id", id},
            {"capturedAt", devserver::format_iso_ms(captured_ms)},
            {"intervalMinutes", 2},
            {"keyboardCount", 120},
            {"mouseCount", 40},
            {"idleSeconds", 15},
            {"activeWindowTitle", "Quorvel — notes.txt"},
            {"activeAppName", "editor"},
            {"projectId", server_->value("DEMO_PROJECT_ID")},
            {"taskId", server_->value("DEMO_TASK_ID")},
            {"customTaskName", nullptr},
            {"monitorCount", 1},
            {"variants", variants}};
  }
  // The server's clock in milliseconds; tests advance it through the control API and choose
  // capture times relative to it.
  int64_t server_now() { return control("GET", "/clock").body["data"]["nowMs"]; }
  // Follows one upload descriptor the way the client does.
  Answer put(const json& upload, const std::string& body, bool with_length = true) {
    // The descriptor must point at this server. Only the part after the base URL is requested, so
    // base URL plus "/storage/..." becomes "/storage/...".
    const std::string url = upload["url"];
    EXPECT_TRUE(url.starts_with(server_->base_url())) << url;
    httplib::Headers headers;
    // Copies every signed header except Content-Length and Host, which httplib writes itself. The
    // real body size therefore sets Content-Length, and the 413 case depends on that.
    for (const auto& [name, value] : upload["headers"].items()) {
      if (name != "Content-Length" && name != "Host")
        headers.emplace(name, value.get<std::string>());
    }
    httplib::Request req;
    req.method = "PUT";
    req.path = url.substr(server_->base_url().size());
    req.headers = headers;
    req.body = body;
    if (!with_length) req.set_header("Transfer-Encoding", "chunked");
    Answer a;
    // With a length, the Content-Type sent is the one in the descriptor, so editing that header in
    // a copy changes what the server receives.
    if (with_length) {
      auto r = client_->Put(req.path, headers, body,
                            upload["headers"]["Content-Type"].get<std::string>());
      if (!r) return a;
      a.status = r->status;
      a.raw = r->body;
    } else {
      // Raw socket: httplib always sends a length, and the client here must not.
      httplib::Client raw(server_->base_url());
      // The content-provider overload without a total size makes httplib send the body chunked.
      // The provider writes everything from the given offset in one call and then ends the stream.
      // The content type here is always image/webp.
      auto r = raw.Put(
          req.path, headers,
          [&](size_t offset, httplib::DataSink& sink) {
            sink.write(body.data() + offset, body.size() - offset);
            sink.done();
            return true;
          },
          "image/webp");
      if (!r) return a;
      a.status = r->status;
      a.raw = r->body;
    }
    a.body = json::parse(a.raw, nullptr, false);
    return a;
  }

  // Order matters: index i in kVariants, in images_ and in the server's uploads array all refer to
  // the same variant.
  static constexpr const char* kVariants[] = {"original", "thumb", "tooltip"};
  // Sizes of 50,000, 4,000 and 9,000 bytes from seeds 1, 2 and 3, rebuilt identically for every
  // UploadTest.
  std::array<std::string, 3> images_ = {bytes(50'000, 1), bytes(4'000, 2), bytes(9'000, 3)};
};

TEST_F(UploadTest, ACaptureTravelsEndToEndAndARepeatIsIdempotent) {
  json session = signed_in();
  const std::string token = session["accessToken"];
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // Captured one minute before the server's now, which lies inside the accepted window; 25 hours
  // back and one hour ahead are refused in the next test.
  const json body = activity(id, server_now() - 60'000);

  Answer created = call("POST", org_path("/activities"), body, token);
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.body["data"]["created"], true);
  const json uploads = created.body["data"]["uploads"];
  ASSERT_EQ(uploads.size(), 3u);

  // Confirming before any image is stored is refused with 409.
  Answer early = call("POST", org_path("/activities/" + id + "/uploaded"), nullptr, token);
  EXPECT_EQ(early.status, 409) << early.raw;

  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uploads[i]["variant"], kVariants[i]);
    EXPECT_EQ(uploads[i]["method"], "PUT");
    // Each descriptor signs the exact byte count declared for its variant, given as a decimal
    // string.
    EXPECT_EQ(uploads[i]["headers"]["Content-Length"], std::to_string(images_[i].size()));
    EXPECT_TRUE(uploads[i].contains("expiresAt"));
    Answer stored = put(uploads[i], images_[i]);
    EXPECT_EQ(stored.status, 200) << stored.raw;
  }
  Answer confirmed = call("POST", org_path("/activities/" + id + "/uploaded"), nullptr, token);
  EXPECT_EQ(confirmed.status, 200) << confirmed.raw;

  // An identical body with the same id counts as a repeat: 200 with created false and the three
  // descriptors again, not a second record.
  Answer repeat = call("POST", org_path("/activities"), body, token);
  ASSERT_EQ(repeat.status, 200) << repeat.raw;
  EXPECT_EQ(repeat.body["data"]["created"], false);
  EXPECT_EQ(repeat.body["data"]["uploads"].size(), 3u);

  json changed = body;
  changed["keyboardCount"] = 121;
  // The same id with one field changed is refused with ACTIVITY_ID_CONFLICT instead of replacing
  // the stored activity.
  Answer conflict = call("POST", org_path("/activities"), changed, token);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.code(), "ACTIVITY_ID_CONFLICT");

  // What arrived, byte for byte.
  Answer arrived = control("GET", "/activities");
  ASSERT_EQ(arrived.body["data"].size(), 1u);
  const json& record = arrived.body["data"][0];
  EXPECT_EQ(record["state"], "complete");
  // Both identical creates are counted but the conflicting one is not, and the stored
  // keyboardCount is still the first body's 120.
  EXPECT_EQ(record["createRequests"], 2);
  EXPECT_EQ(record["activity"]["keyboardCount"], 120);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record["images"][kVariants[i]]["sha256"], devserver::crypto::sha256_hex(images_[i]));
    Answer image = control("GET", "/activities/" + id + "/images/" + kVariants[i]);
    // image.raw is compared because the downloaded bytes are not JSON; they must equal the sent
    // image exactly.
    EXPECT_TRUE(image.raw == images_[i]) << kVariants[i];
  }
}

TEST_F(UploadTest, RefusalsOfTheUploadProtocol) {
  json session = signed_in();
  const std::string token = session["accessToken"];
  const int64_t now = server_now();

  // 25 hours in the past is 25 × 3,600,000 = 90,000,000 ms before the server's now.
  Answer old =
      call("POST", org_path("/activities"),
           activity("0190a1b2-0000-7000-8000-000000000001", now - 25 * 3'600'000LL), token);
  EXPECT_EQ(old.status, 422);
  EXPECT_EQ(old.code(), "ACTIVITY_CAPTURED_AT_INVALID");
  // The refusal must also carry a Date header.
  EXPECT_FALSE(old.header("Date").empty());
  Answer ahead = call("POST", org_path("/activities"),
                      activity("0190a1b2-0000-7000-8000-000000000002", now + 3'600'000LL), token);
  EXPECT_EQ(ahead.code(), "ACTIVITY_CAPTURED_AT_INVALID");

  json unknown_project = activity("0190a1b2-0000-7000-8000-000000000003", now);
  unknown_project["projectId"] = "prj-nope";
  EXPECT_EQ(call("POST", org_path("/activities"), unknown_project, token).code(),
            "PROJECT_NOT_FOUND");
  json invalid = activity("0190a1b2-0000-7000-8000-000000000004", now);
  // Two invalid fields, a zero monitor count and missing variants, must each be reported, giving
  // two entries in error.details.
  invalid["monitorCount"] = 0;
  invalid.erase("variants");
  Answer refused = call("POST", org_path("/activities"), invalid, token);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"]["details"].size(), 2u) << refused.raw;

  EXPECT_EQ(call("POST", org_path("/activities/0190a1b2-0000-7000-8000-00000000ffff/uploaded"),
                 nullptr, token)
                .code(),
            "ACTIVITY_NOT_FOUND");

  const std::string id = "0190a1b2-0000-7000-8000-000000000005";
  Answer created = call("POST", org_path("/activities"), activity(id, now), token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const json original = created.body["data"]["uploads"][0];
  // One byte more than the signed size is refused with 413. The same bytes sent without a length
  // are refused with 411.
  EXPECT_EQ(put(original, images_[0] + "x").status, 413);
  EXPECT_EQ(put(original, images_[0], false).status, 411);
  json tampered = original;
  // Appending a character to the URL breaks its signature, which gives 403.
  tampered["url"] = original["url"].get<std::string>() + "0";
  EXPECT_EQ(put(tampered, images_[0]).status, 403);
  // Advancing the clock one hour (3,600,000 ms) makes the untouched descriptor expire. The answer
  // is 403 with STORAGE_URL_EXPIRED instead of a signature code.
  ASSERT_EQ(control("POST", "/clock", {{"advanceMs", 3'600'000}}).status, 200);
  Answer expired = put(original, images_[0]);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body["error"]["code"], "STORAGE_URL_EXPIRED");
}

TEST_F(DevServerTest, InjectedFaultsAreVisiblyApplied) {
  Answer armed = control("POST", "/faults",
                         {{"route", "GET /api/v1/health"},
                          {"count", 2},
                          {"status", 503},
                          {"code", "SERVICE_UNAVAILABLE"},
                          {"retryAfter", 7}});
  // Creating a fault answers 201, and count 2 limits it to the next two matching requests.
  ASSERT_EQ(armed.status, 201) << armed.raw;
  for (int i = 0; i < 2; ++i) {
    Answer a = call("GET", "/api/v1/health");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.code(), "SERVICE_UNAVAILABLE");
    EXPECT_EQ(a.header("Retry-After"), "7");
  }
  // The third request reaches the real handler, whose whole body is {"status":"ok"}.
  Answer healthy = call("GET", "/api/v1/health");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, json({{"status", "ok"}}));
  Answer listed = control("GET", "/faults");
  EXPECT_EQ(listed.body["data"][0]["applied"], 2);
  EXPECT_EQ(listed.body["data"][0]["remaining"], 0);

  // Arms a drop fault on every organisation's activity route; the * matches the organisation id
  // segment.
  ASSERT_EQ(control("POST", "/faults",
                    {{"route", "POST /api/v1/organisations/*/activities"}, {"drop", true}})
                .status,
            201);
  json session = signed_in();
  Answer dropped = call("POST", org_path("/activities"), json::object(), session["accessToken"]);
  EXPECT_EQ(dropped.status, 0) << "the connection should close without an answer";
  // No count was given and the fault took effect once: the same request now reaches the handler,
  // which refuses the empty object with 422.
  EXPECT_EQ(call("POST", org_path("/activities"), json::object(), session["accessToken"]).status,
            422);

  // The control API itself needs its token.
  EXPECT_EQ(call("GET", "/__control/faults").status, 403);
}

TEST_F(DevServerTest, OrganisationEndpointsServeTheSignedInUser) {
  json session = signed_in();
  const std::string token = session["accessToken"];

  Answer config = call("GET", org_path("/desktop/config"), nullptr, token);
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(config.body["data"]["captureIntervalMinMinutes"], 1);

  // A heartbeat from version 1.9.0 is answered with updateRequired true and is recorded for the
  // control API's heartbeat list.
  Answer beat = call("POST", org_path("/desktop/heartbeat"),
                     {{"appVersion", "1.9.0"},
                      {"platform", "LINUX"},
                      {"osVersion", "Debian 12"},
                      {"tracking", true}},
                     token);
  EXPECT_EQ(beat.body["data"]["updateRequired"], true) << beat.raw;
  EXPECT_EQ(control("GET", "/heartbeats").body["data"].size(), 1u);

  Answer consent = call("GET", org_path("/me/consent"), nullptr, token);
  EXPECT_EQ(consent.body["data"]["accepted"], false);
  // The version to accept comes from GET; an older version string is refused with
  // CONSENT_VERSION_OUTDATED.
  EXPECT_EQ(call("POST", org_path("/me/consent"), {{"version", "1999-01-01"}}, token).code(),
            "CONSENT_VERSION_OUTDATED");
  Answer agreed =
      call("POST", org_path("/me/consent"), {{"version", consent.body["data"]["version"]}}, token);
  EXPECT_EQ(agreed.body["data"]["accepted"], true) << agreed.raw;
  EXPECT_TRUE(agreed.body["data"]["acceptedAt"].is_string());

  Answer projects = call("GET", org_path("/me/projects"), nullptr, token);
  ASSERT_EQ(projects.status, 200);
  ASSERT_EQ(projects.body["data"].size(), 2u) << "the inactive project is not offered";
  // The second project must be prj-website, so the order of the list is part of the answer.
  const json website = projects.body["data"][1];
  EXPECT_EQ(website["id"], "prj-website");
  EXPECT_EQ(website["openTasks"].size(), 2u);

  // Text resolving to an existing open task answers 200 and new text creates a task with 201. The
  // inactive project gives 422 and a project not offered gives 404.
  const struct {
    const char* project;
    const char* text;
    int status;
    const char* code;
  } resolves[] = {{"prj-website", " draft THE landing page ", 200, ""},
                  {"prj-website", "Write the release notes", 201, ""},
                  {"prj-archive", "Anything", 422, "PROJECT_INACTIVE"},
                  {"prj-research", "Anything", 404, "PROJECT_NOT_FOUND"}};
  for (const auto& r : resolves) {
    Answer a = call("POST", org_path("/me/tasks/resolve"),
                    {{"projectId", r.project}, {"text", r.text}}, token);
    EXPECT_EQ(a.status, r.status) << r.text << a.raw;
    EXPECT_EQ(a.code(), r.code) << r.text;
  }

  Answer user = call("PATCH", "/api/v1/users/me", {{"minimizeToTray", false}}, token);
  EXPECT_EQ(user.body["data"]["minimizeToTray"], false) << user.raw;
  // email is not a field this patch accepts, so the request is refused with 422.
  EXPECT_EQ(call("PATCH", "/api/v1/users/me", {{"email", "x@y.z"}}, token).status, 422);

  Answer reports = call("POST", org_path("/desktop/errors"),
                        {{"reports",
                          {{{"level", "ERROR"},
                            {"message", "capture failed"},
                            {"context", {{"os", "linux"}}},
                            {"occurredAt", "2024-01-01T00:00:00.000Z"},
                            {"appVersion", "2.0.4"}}}}},
                        token);
  // Reports are accepted with 202, and the first stored report reads back through the control API.
  EXPECT_EQ(reports.status, 202) << reports.raw;
  EXPECT_EQ(control("GET", "/diagnostics").body["data"][0]["report"]["message"], "capture failed");
}

// Preflight and plain requests both echo the Origin back only for allowed origins. Near misses,
// such as https instead of http or a host that merely starts with localhost, get no header and a
// 403 preflight.
TEST_F(DevServerTest, CorsAnswersOnlyTheFrontEndsOrigins) {
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {{"quorvel://app", true},
               {"http://localhost:5173", true},
               {"http://127.0.0.1:4173", true},
               {"https://localhost:5173", false},
               {"http://localhost.evil.example", false},
               {"https://quorvel.example", false}};
  for (const auto& c : cases) {
    Answer pre = call("OPTIONS", "/api/v1/auth/desktop/login", nullptr, "",
                      {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, c.allowed ? 204 : 403) << c.origin;
    // The exact origin must come back; for refused origins the header is absent, and header()
    // gives "".
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
    Answer get = call("GET", "/api/v1/health", nullptr, "", {{"Origin", c.origin}});
    EXPECT_EQ(get.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
  }
}

// Runs minisign with the given arguments, argv[0] included, and answers its exit status. It
// answers -1 if minisign could not be spawned or did not exit normally.
int run_minisign(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv needs mutable char*, so the strings are copied and the copies' data() pointers are used.
  // copy must outlive the spawn call, and the trailing nullptr ends argv as posix_spawnp requires.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for minisign and passes on this process's environ.
  if (posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DevServerTest, TheUpdateFeedIsSignedForTheMinisignTool) {
  const std::filesystem::path releases = server_->value("RELEASES_DIR");
  const std::string payload = "release bundle bytes\n";
  std::ofstream(releases / "quorvel-2.1.0-linux-x86_64.AppImage", std::ios::binary) << payload;
  std::ofstream(releases / "quorvel-2.0.9-linux-x86_64.AppImage", std::ios::binary) << "older";

  // A client already on 2.1.0, or one asking for an architecture with no release, gets 204.
  EXPECT_EQ(call("GET", "/api/v1/desktop/update/linux/x86_64/2.1.0").status, 204);
  EXPECT_EQ(call("GET", "/api/v1/desktop/update/linux/aarch64/2.0.4").status, 204);
  // From 2.0.4 the feed offers 2.1.0, the newest release, not 2.0.9.
  Answer feed = call("GET", "/api/v1/desktop/update/linux/x86_64/2.0.4");
  ASSERT_EQ(feed.status, 200) << feed.raw;
  EXPECT_EQ(feed.body["version"], "2.1.0");
  const json entry = feed.body["platforms"]["linux-x86_64"];
  const std::string url = entry["url"];
  // The download URL is absolute, so only its path after the base URL is requested.
  Answer download = call("GET", url.substr(server_->base_url().size()));
  ASSERT_EQ(download.raw, payload);

  const auto work = server_->data_dir() / "verify";
  std::filesystem::create_directories(work);
  // The signature and the public key arrive base64-encoded; decoded, they are written out as the
  // files minisign is given with -x and -p.
  auto signature = devserver::crypto::base64_decode(entry["signature"].get<std::string>());
  auto public_key = devserver::crypto::base64_decode(server_->value("UPDATE_PUBLIC_KEY"));
  ASSERT_TRUE(signature && public_key);
  EXPECT_NE(signature->find("version:2.1.0"), std::string::npos) << *signature;
  // The encoded public key must be exactly 152 characters long.
  EXPECT_EQ(server_->value("UPDATE_PUBLIC_KEY").size(), 152u);
  std::ofstream(work / "update.pub") << *public_key;
  std::ofstream(work / "release.minisig") << *signature;
  std::ofstream(work / "release", std::ios::binary) << download.raw;
  std::ofstream(work / "tampered", std::ios::binary) << download.raw << "!";
  const auto verify = [&](const char* file) {
    return run_minisign({"minisign", "-V", "-q", "-p", (work / "update.pub").string(), "-m",
                         (work / file).string(), "-x", (work / "release.minisig").string()});
  };
  // The downloaded bytes must verify with exit status 0, and the same bytes with "!" appended must
  // fail.
  EXPECT_EQ(verify("release"), 0);
  EXPECT_NE(verify("tampered"), 0);
}

// --- an honest stand-in is not laxer than the service -----------------------------------------

TEST_F(DevServerTest, DeeplyNestedBodiesAreRefusedAtTheCoresBound) {
  const std::string token = signed_in()["accessToken"];
  // Each route wraps the same nested arrays in its own JSON. within_bound is that route's ordinary
  // answer when the nesting stays within the limit.
  const struct {
    const char* name;
    std::function<std::string(const std::string& deep)> body;
    std::string path;
    bool signed_in;
    int within_bound;  // the answer when the nesting is allowed
  } routes[] = {
      {"login device",
       [&](const std::string& deep) {
         // Two objects enclose the arrays here, so 60 arrays give a depth of 62.
         return R"({"email":"nobody@quorvel.test","password":"x","device":{"installId":"i","extra":)" +
                deep + "}}";
       },
       "/api/v1/auth/desktop/login", false, 401},
      {"heartbeat",
       [](const std::string& deep) {
         // One object encloses the arrays, so 60 arrays give a depth of 61.
         return R"({"appVersion":"2.0.4","platform":"LINUX","osVersion":"","tracking":true,"extra":)" +
                deep + "}";
       },
       org_path("/desktop/heartbeat"), true, 200},
      {"diagnostics report",
       [](const std::string& deep) {
         // An object, the reports array and a report object enclose the arrays, so 60 arrays give
         // a depth of 63, still within 64.
         return R"({"reports":[{"level":"error","message":"m","context":)" + deep + "}]}";
       },
       org_path("/desktop/errors"), true, 202},
  };
  for (const auto& route : routes) {
    for (size_t depth : {size_t{60}, size_t{100'000}}) {
      SCOPED_TRACE(std::string(route.name) + " at " + std::to_string(depth));
      // depth opening brackets followed by as many closing ones; for example, depth 2 gives
      // "[[]]".
      const std::string deep = std::string(depth, '[') + std::string(depth, ']');
      httplib::Headers headers;
      if (route.signed_in) headers.emplace("Authorization", "Bearer " + token);
      auto r = client_->Post(route.path, headers, route.body(deep), "application/json");
      // The server must still answer, even for 100,000 levels.
      ASSERT_TRUE(r) << "the server went away";
      if (depth == 60) {
        EXPECT_EQ(r->status, route.within_bound) << r->body;
      } else {
        EXPECT_EQ(r->status, 400);
        json answer = json::parse(r->body, nullptr, false);
        EXPECT_EQ(answer["error"]["code"], "INVALID_JSON");
        EXPECT_EQ(answer["error"]["message"], "the request body nests deeper than 64 levels");
      }
      // After every body, the refused ones included, the server still answers a health check.
      EXPECT_EQ(call("GET", "/health").status, 200);
    }
  }
  // what was stored reads back (and dumps) whole
  Answer beats = control("GET", "/heartbeats");
  ASSERT_EQ(beats.status, 200) << beats.raw;
  // Only the 60-level heartbeat was accepted, so exactly one heartbeat is listed.
  EXPECT_EQ(beats.body["data"].size(), 1u);
}

// Twelve simultaneous wrong passwords for one account: exactly five count as failures and the rest
// are throttled, so concurrency cannot push the failure count past the limit.
TEST_F(DevServerTest, ParallelWrongPasswordsCannotOverrunTheThrottle) {
  constexpr int kParallel = 12;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kParallel, 0);
  for (int i = 0; i < kParallel; ++i)
    threads.emplace_back([&, i] {
      httplib::Client c(server_->base_url());
      auto r = c.Post("/api/v1/auth/desktop/login",
                      json{{"email", server_->value("DEMO_USER_PLAIN")},
                           {"password", "wrong-password-" + std::to_string(i)},
                           {"device", device()}}
                          .dump(),
                      "application/json");
      statuses[static_cast<size_t>(i)] = r ? r->status : 0;
    });
  for (auto& t : threads) t.join();
  // The 12 answers must split into 5 × 401 and 7 × 429.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kParallel - 5);
  EXPECT_EQ(login(server_->value("DEMO_USER_PLAIN")).status, 429)
      << "the limit holds for the right password too";
}

// Whether the status is an error or even 200, a fault with retryAfter must put exactly one
// Retry-After header on the answer.
TEST_F(DevServerTest, InjectedFaultsCarryExactlyOneRetryAfter) {
  for (int status : {429, 503, 200}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(control("POST", "/faults",
                      {{"route", "GET /api/v1/health"}, {"status", status}, {"retryAfter", 30}})
                  .status,
              201);
    Answer a = call("GET", "/api/v1/health");
    EXPECT_EQ(a.status, status);
    // Counting the headers catches a duplicated Retry-After that header() alone would hide.
    EXPECT_EQ(a.headers.count("Retry-After"), 1u);
    EXPECT_EQ(a.header("Retry-After"), "30");
  }
}

// A fault answers before the body is read; a client that keeps its connection must not get
// the unread body's own answer for its next request.
TEST_F(DevServerTest, AnInjectedFaultLeavesNoUnreadBodyOnTheConnection) {
  // This fault answers storage PUTs without reading their body.
  ASSERT_EQ(
      control("POST", "/faults",
              {{"route", "PUT /storage/**"}, {"status", 403}, {"code", "STORAGE_URL_EXPIRED"}})
          .status,
      201);
  httplib::Client keeping(server_->base_url());
  keeping.set_keep_alive(true);
  // a body that reads as a request once it is taken for one
  const std::string body = "GET /no-such-page HTTP/1.1\r\nHost: x\r\n\r\n";
  auto put = keeping.Put("/storage/activities/x/original", body, "image/webp");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 403);
  // The fault's answer must close the connection. Otherwise the unread body would be parsed as the
  // next request on it, and the GET below would receive that request's answer.
  EXPECT_EQ(put->get_header_value("Connection"), "close");
  auto next = keeping.Get("/api/v1/health");
  ASSERT_TRUE(next);
  // A 200 shows the health request got its own answer on a fresh connection.
  EXPECT_EQ(next->status, 200) << next->body;
}

TEST_F(DevServerTest, LogLinesCarryUtcTextLikeTheCore) {
  // The request log line is written once the answer is out: wait for it.
  std::vector<std::string> lines;
  // Polls for up to 20 seconds, making a request and rereading the whole log each round, until at
  // least one line exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(call("GET", "/health").status, 200);
    std::ifstream in(server_->log_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  // Each line holds a UTC time with six fractional digits and a Z, a five-character level (INFO
  // and WARN padded with a leading space), the quorvel_devserver target and a message.
  const std::regex form(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ( INFO| WARN|ERROR) quorvel_devserver: .+$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(UploadTest, StorageUploadsAreAsStrictAsASignedUrlStore) {
  json session = signed_in();
  const std::string token = session["accessToken"];
  const std::string id = "0190a1b2-0000-7000-8000-0000000000aa";
  Answer created = call("POST", org_path("/activities"), activity(id, server_now()), token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const json uploads = created.body["data"]["uploads"];
  const json& original = uploads[0];

  // Copies the original descriptor with the first occurrence of from in its URL replaced by to; a
  // from that is not found fails the test.
  const auto with_url = [&](std::string from, std::string to) {
    json changed = original;
    std::string url = changed["url"];
    const auto at = url.find(from);
    EXPECT_NE(at, std::string::npos) << url;
    changed["url"] = url.replace(at, from.size(), to);
    return changed;
  };
  // Reads the signed expires value: the text after "expires=" up to the next '&', or to the end if
  // none follows. For example, "...?expires=123&size=50000" gives "123".
  const std::string expires = [&] {
    const std::string url = original["url"];
    const auto at = url.find("expires=") + 8;
    return url.substr(at, url.find('&', at) - at);
  }();
  const std::string size = std::to_string(images_[0].size());
  // Keeps the same URL and signature but changes the Content-Type header.
  json png = original;
  png["headers"]["Content-Type"] = "image/png";
  // A trailing "abc" or a leading "+" on the signed expires or size value breaks the signature
  // instead of being parsed leniently. A chunked body is refused with LENGTH_REQUIRED.
  const struct {
    const char* name;
    json upload;
    bool with_length;
    int status;
    const char* code;
  } refusals[] = {
      {"another Content-Type", png, true, 400, "STORAGE_CONTENT_TYPE_MISMATCH"},
      {"expires with a tail", with_url("expires=" + expires, "expires=" + expires + "abc"), true,
       403, "STORAGE_SIGNATURE_INVALID"},
      {"expires with a sign", with_url("expires=" + expires, "expires=+" + expires), true, 403,
       "STORAGE_SIGNATURE_INVALID"},
      {"size with a tail", with_url("&size=" + size, "&size=" + size + "abc"), true, 403,
       "STORAGE_SIGNATURE_INVALID"},
      {"chunked", original, false, 411, "LENGTH_REQUIRED"},
  };
  for (const auto& c : refusals) {
    Answer a = put(c.upload, images_[0], c.with_length);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.code(), c.code) << c.name;
  }

  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(put(uploads[i], images_[i]).status, 200) << i;
  // before the confirmation an image may still be replaced
  ASSERT_EQ(put(uploads[1], images_[1]).status, 200);
  // Once confirmed, the activity is complete.
  ASSERT_EQ(call("POST", org_path("/activities/" + id + "/uploaded"), nullptr, token).status, 200);
  std::string other = images_[0];
  // Flipping the lowest bit of the first byte gives content of the same size but different bytes,
  // so only completeness can refuse it.
  other[0] = static_cast<char>(other[0] ^ 1);
  Answer replaced = put(original, other);
  EXPECT_EQ(replaced.status, 409) << replaced.raw;
  EXPECT_EQ(replaced.code(), "ACTIVITY_ALREADY_COMPLETE");
  // Identical bytes sent after completion are still accepted with 200.
  EXPECT_EQ(put(original, images_[0]).status, 200) << "the same bytes again change nothing";
  Answer image = control("GET", "/activities/" + id + "/images/original");
  // The stored original is still the first upload, not the flipped copy.
  EXPECT_TRUE(image.raw == images_[0]);
}

}  // namespace
