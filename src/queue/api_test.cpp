/*
 * Tests the upload API client in three layers: pure helpers (URL joining, request bodies, HTTP
 * dates, answer classification) checked on fixed inputs, `ApiClient` checked against a local test
 * server whose routes can be armed with faults, and a TLS case that starts its own server with
 * generated certificates. The server cases share one shape: arm a fault on a route, send one
 * request, compare the `UploadOutcome`, clear the faults. `record_of` and `bytes_of` turn a test
 * capture into what the client takes, a `CaptureRecord` and a byte view.
 */
#include "queue/api.hpp"
#include "build_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "queue/upload_test_support.hpp"
#include "util/fs.hpp"

namespace quorvel::queue {
namespace {

using Kind = UploadOutcome::Kind;
using test::ServerFixture;

// Builds the row the client would read for a capture: the details are copied field by field, the
// three sizes come from the buffer lengths, and the upload state fields keep their defaults.
CaptureRecord record_of(const NewCapture& c) {
  CaptureRecord r;
  r.id = c.id;
  r.user_id = c.user_id;
  r.organisation_id = c.organisation_id;
  r.project_id = c.project_id;
  r.task_id = c.task_id;
  r.custom_task_name = c.custom_task_name;
  r.captured_at = c.captured_at;
  r.interval_minutes = c.interval_minutes;
  r.keyboard_count = c.keyboard_count;
  r.mouse_count = c.mouse_count;
  r.idle_seconds = c.idle_seconds;
  r.window_title = c.window_title;
  r.app_name = c.app_name;
  r.monitor_count = c.monitor_count;
  r.content_type = c.content_type;
  r.original_size = static_cast<std::int64_t>(c.original.size());
  r.thumb_size = static_cast<std::int64_t>(c.thumb.size());
  r.tooltip_size = static_cast<std::int64_t>(c.tooltip.size());
  return r;
}

// A view of the image buffer as characters with no copy; it is valid only while `b` lives.
std::string_view bytes_of(const ImageBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(ApiUrl, JoinsSegmentsOntoTheBaseAndRefusesWhatIsNotSafe) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    bool local_http;
    std::string expected;  // the URL, or the error message
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/?q=1#frag",
       {"organisations", "o1", "activities"},
       false,
       "https://api.example.com/v1/organisations/o1/activities"},
      {"https://api.example.com/v1",
       {"a b", "x/y", "%", "..", ".", "é"},
       false,
       "https://api.example.com/v1/a%20b/x%2Fy/%25/%C3%A9"},
      {"https://api.example.com",
       {"organisations"},
       false,
       "https://api.example.com/organisations"},
      {"http://localhost:8787/api/v1", {"x"}, true, "http://localhost:8787/api/v1/x"},
      {"http://127.0.0.1/api/v1/", {"x"}, true, "http://127.0.0.1/api/v1/x"},
      {"http://localhost:8787/api/v1", {"x"}, false, "insecure API URL"},
      {"http://192.168.1.10/api/v1", {"x"}, true, "insecure API URL"},
      {"ftp://api.example.com/", {"x"}, true, "insecure API URL"},
      {"not a url", {"x"}, false, "invalid API URL"},
  };
  for (const auto& c : cases) {
    auto url = api_url(c.base, c.segments, c.local_http);
    // `api_url` yields either the URL or an error text, so one comparison covers both kinds of
    // row.
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.base;
  }
}

// The expected JSON shows the limits: 2,500,000 keys become 1000000, 10,000 idle seconds become
// 7200, a monitor count of 0 becomes 1, and a reset task id is written as null.
TEST(CreateActivityBody, CapsClampsAndWritesUtcText) {
  NewCapture c = test::make_capture("0190f0aa-0000-7000-8000-000000000001");
  // Milliseconds since the epoch; the body writes them as the UTC text "2023-11-14T22:13:20.123Z",
  // keeping the milliseconds.
  c.captured_at = 1'700'000'000'123;
  c.keyboard_count = 2'500'000;
  c.mouse_count = 7;
  c.idle_seconds = 10'000;
  c.monitor_count = 0;
  c.task_id.reset();
  const auto body = create_activity_body(record_of(c));
  EXPECT_EQ(
      body.dump(),
      R"({"id":"0190f0aa-0000-7000-8000-000000000001","capturedAt":"2023-11-14T22:13:20.123Z",)"
      R"("intervalMinutes":10,"keyboardCount":1000000,"mouseCount":7,"idleSeconds":7200,)"
      R"("activeWindowTitle":"notes.txt — Editor","activeAppName":"Editor","projectId":"project-1",)"
      R"("taskId":null,"customTaskName":null,"monitorCount":1,"variants":[)"
      R"({"variant":"original","contentType":"image/webp","sizeBytes":3000},)"
      R"({"variant":"thumb","contentType":"image/webp","sizeBytes":500},)"
      R"({"variant":"tooltip","contentType":"image/webp","sizeBytes":200}]})");
  // The monitor count has an upper limit too: 40 is written as 16.
  c.monitor_count = 40;
  EXPECT_EQ(create_activity_body(record_of(c))["monitorCount"], 16);
}

// All three HTTP date forms must give the same instant, and a zone other than GMT is refused.
TEST(HttpDates, TheThreeFormsAndRetryAfter) {
  const std::int64_t t = 784'111'777'000;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 CET"), std::nullopt);
  EXPECT_EQ(parse_http_date("yesterday"), std::nullopt);

  // Retry-After in seconds: a leading '+' is accepted, 7200 is capped to 3,600,000 ms, a negative
  // value becomes 0, a number too large to hold is capped rather than failing, and text that is
  // not a number or no header gives no delay.
  EXPECT_EQ(retry_after_ms("+30"), 30'000);
  EXPECT_EQ(retry_after_ms("7200"), 3'600'000);
  EXPECT_EQ(retry_after_ms("-5"), 0);
  EXPECT_EQ(retry_after_ms("99999999999999999999999"), 3'600'000);
  EXPECT_EQ(retry_after_ms("soon"), std::nullopt);
  EXPECT_EQ(retry_after_ms(std::nullopt), std::nullopt);
}

// A 500 whose body is not the error JSON still classifies, with only the status in the message.
TEST(Classify, AnswersWithoutAnErrorBodyAndTheClockCheckOnTheDateHeader) {
  util::HttpResponse plain{.status = 500, .headers = {}, .body = "oops"};
  EXPECT_EQ(classify_answer(ApiRequest::Create, plain, 0, 0),
            UploadOutcome::retry("server error (HTTP 500)"));

  // The server says it is 10 minutes behind this computer: the capture looks 10 minutes ahead.
  const std::int64_t now = 1'700'000'000'000;
  // The Date header is 600,000 ms behind `now`, so a capture taken at `now` looks ten minutes
  // ahead to the server.
  util::HttpResponse refused{
      .status = 422,
      .headers = {{"Date", "Tue, 14 Nov 2023 22:03:20 GMT"}},
      .body = R"({"error":{"code":"ACTIVITY_CAPTURED_AT_INVALID","message":"too far ahead"}})"};
  auto ahead = classify_answer(ApiRequest::Create, refused, now, now);
  // The expected wait is the 600,000 ms skew less 300,000 plus 30,000, that is 330,000 ms.
  EXPECT_EQ(ahead,
            UploadOutcome::retry(
                "this computer's clock is ahead of the server's (ACTIVITY_CAPTURED_AT_INVALID)",
                600'000 - 300'000 + 30'000));
  // Two days old by the server's clock: it can never be delivered.
  EXPECT_EQ(classify_answer(ApiRequest::Create, refused, now - 2 * 86'400'000, now),
            UploadOutcome::final_("refused (ACTIVITY_CAPTURED_AT_INVALID (HTTP 422))"));
  // The same code on confirm is an ordinary refusal.
  EXPECT_EQ(classify_answer(ApiRequest::Confirm, refused, now, now),
            UploadOutcome::final_("refused (ACTIVITY_CAPTURED_AT_INVALID (HTTP 422))"));
}

// Each test gets the fixture's running server, its HTTP client `http`, its `auth` and its fault
// controls.
class ApiServerTest : public ServerFixture {
 protected:
  ApiClient api() { return ApiClient(http, true); }
};

// Every row: one fault armed on the server, one request, the outcome it must give.
TEST_F(ApiServerTest, ClassifiesEveryKindOfAnswer) {
  const std::string create_route = "POST /api/v1/organisations/*/activities";
  const std::string confirm_route = "POST /api/v1/organisations/*/activities/*/uploaded";
  struct Case {
    std::string name;
    bool confirm;
    json::Json fault;
    UploadOutcome expected;
  };
  // Codes decide some rows: 404 and 409 differ by code and by whether the request is a create or a
  // confirm, 401 splits on whether the code is an expiry, and a row with no code shows the
  // server's INJECTED_FAULT in the message.
  const std::vector<Case> cases = {
      {"401 expired",
       false,
       {{"status", 401}, {"code", "AUTH_TOKEN_EXPIRED"}},
       UploadOutcome::token_refused(false)},
      {"401 revoked",
       false,
       {{"status", 401}, {"code", "DEVICE_REVOKED"}},
       UploadOutcome::token_refused(true)},
      {"401 session",
       true,
       {{"status", 401}, {"code", "AUTH_SESSION_REVOKED"}},
       UploadOutcome::token_refused(true)},
      {"402",
       false,
       {{"status", 402}},
       UploadOutcome::retry("not accepted now (INJECTED_FAULT (HTTP 402))")},
      {"403",
       false,
       {{"status", 403}, {"code", "MFA_ENROLMENT_REQUIRED"}},
       UploadOutcome::retry("not accepted now (MFA_ENROLMENT_REQUIRED (HTTP 403))")},
      {"404 project on create",
       false,
       {{"status", 404}, {"code", "PROJECT_NOT_FOUND"}},
       UploadOutcome::final_("refused (PROJECT_NOT_FOUND (HTTP 404))")},
      {"404 project on confirm",
       true,
       {{"status", 404}, {"code", "PROJECT_NOT_FOUND"}},
       UploadOutcome::retry("not found (PROJECT_NOT_FOUND (HTTP 404))")},
      {"404 activity on confirm",
       true,
       {{"status", 404}, {"code", "ACTIVITY_NOT_FOUND"}},
       UploadOutcome::final_("refused (ACTIVITY_NOT_FOUND (HTTP 404))")},
      {"404 activity on create",
       false,
       {{"status", 404}, {"code", "ACTIVITY_NOT_FOUND"}},
       UploadOutcome::retry("not found (ACTIVITY_NOT_FOUND (HTTP 404))")},
      {"408",
       false,
       {{"status", 408}},
       UploadOutcome::retry("server timeout (INJECTED_FAULT (HTTP 408))")},
      {"409 conflict",
       false,
       {{"status", 409}, {"code", "ACTIVITY_ID_CONFLICT"}},
       UploadOutcome::final_("refused (ACTIVITY_ID_CONFLICT (HTTP 409))")},
      {"409 other",
       true,
       {{"status", 409}, {"code", "ACTIVITY_INCOMPLETE"}},
       UploadOutcome::retry("upload not complete (ACTIVITY_INCOMPLETE (HTTP 409))")},
      {"422 other",
       false,
       {{"status", 422}, {"code", "VALIDATION_FAILED"}},
       UploadOutcome::final_("refused (VALIDATION_FAILED (HTTP 422))")},
      {"400",
       false,
       {{"status", 400}},
       UploadOutcome::final_("refused (INJECTED_FAULT (HTTP 400))")},
      {"429 long",
       false,
       {{"status", 429}, {"retryAfter", 7200}},
       UploadOutcome::retry("rate limited (INJECTED_FAULT (HTTP 429))", 3'600'000)},
      {"429 bare",
       false,
       {{"status", 429}},
       UploadOutcome::retry("rate limited (INJECTED_FAULT (HTTP 429))")},
      {"500",
       true,
       {{"status", 500}, {"retryAfter", 5}},
       UploadOutcome::retry("server error (INJECTED_FAULT (HTTP 500))", 5'000)},
      {"503",
       false,
       {{"status", 503}, {"code", "SERVICE_UNAVAILABLE"}},
       UploadOutcome::retry("server error (SERVICE_UNAVAILABLE (HTTP 503))")},
      {"302", false, {{"status", 302}}, UploadOutcome::retry("unexpected answer (HTTP 302)")},
      {"200 {} on create",
       false,
       {{"status", 200}},
       UploadOutcome::retry("unexpected answer from the API")},
      // libcurl sends a request again when a pooled connection turns out closed: every
      // attempt is dropped here
      {"dropped",
       false,
       {{"drop", true}, {"count", 10}},
       UploadOutcome::retry("network error", std::nullopt, true)},
  };
  // One client and one capture serve every row; each row arms its fault before the request and
  // clears it afterwards.
  ApiClient client = api();
  const NewCapture capture = capture_at(util::now_ms());
  const CaptureRecord record = record_of(capture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json spec = c.fault;
    spec["route"] = c.confirm ? confirm_route : create_route;
    fault(spec);
    // A confirm already returns an outcome; a create returns the created activity or an outcome,
    // so success is mapped to `UploadOutcome::success()` to compare both alike.
    const UploadOutcome got = c.confirm ? client.confirm_upload(auth, record.id) : [&] {
      auto created = client.create_activity(auth, record, util::now_ms());
      return created ? UploadOutcome::success() : created.error();
    }();
    EXPECT_EQ(got, c.expected);
    // Without clearing, the fault of one row would still be armed for the next.
    clear_faults();
  }

  // The clock check against the server's own clock: an hour behind this computer.
  control("POST", "/clock", {{"offsetMs", -3'600'000}});
  auto ahead = client.create_activity(auth, record_of(capture_at(util::now_ms())), util::now_ms());
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().message,
            "this computer's clock is ahead of the server's (ACTIVITY_CAPTURED_AT_INVALID)");
  ASSERT_TRUE(ahead.error().server_delay_ms);
  // By the same rule as above the wait is 3,600,000 less 300,000 plus 30,000, that is 3,330,000
  // ms; the 2,000 ms margin absorbs the time the request takes.
  EXPECT_NEAR(static_cast<double>(*ahead.error().server_delay_ms), 3'600'000 - 270'000, 2'000);
  // Puts the server clock back so the rest of the test sees no skew.
  control("POST", "/clock", {{"offsetMs", 0}});

  // Nothing is listening: could not connect.
  CoreAuth nowhere = auth;
  nowhere.api_base_url = "http://127.0.0.1:9/api/v1";
  EXPECT_EQ(client.confirm_upload(nowhere, record.id),
            UploadOutcome::retry("could not connect", std::nullopt, true));
  // A base this build may not use never leaves the computer.
  nowhere.api_base_url = "http://10.0.0.1/api/v1";
  EXPECT_EQ(client.confirm_upload(nowhere, record.id), UploadOutcome::retry("insecure API URL"));
}

// One create gives three upload descriptors; each is altered in one way to check what
// `upload_image` refuses, then the unaltered form is tried against storage faults, and the confirm
// is checked on the server's own record.
TEST_F(ApiServerTest, DeliversACaptureAndChecksUploadDescriptors) {
  ApiClient client = api();
  const NewCapture capture = capture_at(util::now_ms());
  const CaptureRecord record = record_of(capture);
  auto created = client.create_activity(auth, record, util::now_ms());
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_EQ(created->uploads.size(), 3u);
  EXPECT_TRUE(created->created);

  const ImageBytes* images[] = {&capture.original, &capture.thumb, &capture.tooltip};
  for (const auto& upload : created->uploads) {
    // Picks the buffer that matches the descriptor's variant; any name other than "original" or
    // "thumb" falls to the tooltip.
    const auto& bytes = *images[upload.variant == "original" ? 0
                                : upload.variant == "thumb"  ? 1
                                                             : 2];
    ActivityUploadDto wrong_method = upload;
    // Only PUT is accepted, so POST is final: retrying would not change it.
    wrong_method.method = "post";
    EXPECT_EQ(client.upload_image(wrong_method, bytes_of(bytes)),
              UploadOutcome::final_("unsupported upload method"));
    ActivityUploadDto wrong_length = upload;
    // A Content-Length that disagrees with the bytes is final.
    wrong_length.headers.emplace_back("Content-Length", "1");
    EXPECT_EQ(client.upload_image(wrong_length, bytes_of(bytes)),
              UploadOutcome::final_("the image size does not match the upload"));
    ActivityUploadDto bad_header = upload;
    // A CR LF inside a header value is refused before sending, as a retry.
    bad_header.headers.emplace_back("X-Bad", "a\r\nInjected: 1");
    EXPECT_EQ(client.upload_image(bad_header, bytes_of(bytes)),
              UploadOutcome::retry("invalid upload header"));
    ActivityUploadDto elsewhere = upload;
    // A plain http storage URL away from localhost is refused like an insecure API base.
    elsewhere.url = "http://example.com/storage";
    EXPECT_EQ(client.upload_image(elsewhere, bytes_of(bytes)),
              UploadOutcome::retry("insecure upload URL"));
    // a lower-case put with a matching length and a Host of its own is fine
    ActivityUploadDto accepted = upload;
    accepted.method = "put";
    accepted.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
    accepted.headers.emplace_back("Host", "elsewhere.example");
    // The method is compared without regard to case, a matching Content-Length is allowed, and a
    // Host header of its own does not make the upload fail.
    EXPECT_TRUE(client.upload_image(accepted, bytes_of(bytes)).ok());
  }
  // A storage answer of 413 is final, others are retried.
  fault({{"route", "PUT /storage/**"}, {"status", 413}});
  EXPECT_EQ(client.upload_image(created->uploads[0], bytes_of(capture.original)),
            UploadOutcome::final_("storage refused the image (HTTP 413)"));
  // Arming 502 on the same route after 413 makes this request answer 502.
  fault({{"route", "PUT /storage/**"}, {"status", 502}});
  EXPECT_EQ(client.upload_image(created->uploads[0], bytes_of(capture.original)),
            UploadOutcome::retry("storage error (HTTP 502)"));

  EXPECT_TRUE(client.confirm_upload(auth, record.id).ok());
  auto held = activities();
  ASSERT_TRUE(held.count(record.id));
  EXPECT_EQ(held[record.id]["state"], "complete");
}

TEST_F(ApiServerTest, HealthAtTheRootOfTheOriginAndTimeouts) {
  ApiClient client = api();
  // Only the origin of the given URL is used: the path, query and trailing slash are ignored.
  EXPECT_EQ(client.health(server->base_url() + "/some/prefix/?x=1").kind,
            HealthAnswer::Kind::Healthy);
  // A URL with no origin gives `NoOrigin` rather than a request.
  EXPECT_EQ(client.health("mailto:x@example.com").kind, HealthAnswer::Kind::NoOrigin);
  fault({{"route", "GET /api/v1/health"}, {"status", 503}});
  auto down = client.health(server->api_base());
  EXPECT_EQ(down.kind, HealthAnswer::Kind::Status);
  EXPECT_EQ(down.status, 503);

  // a per-request limit that fires: the request timed out
  fault({{"route", "GET /api/v1/health"}, {"delayMs", 1500}});
  // Sent straight through the HTTP client with a 300 ms limit against a 1500 ms delay, so the
  // limit fires first.
  auto slow = http->send({.method = "GET",
                          .url = server->api_base() + "/health",
                          .timeout = std::chrono::milliseconds{300}});
  ASSERT_FALSE(slow);
  // `transport_failure` maps the client's timeout to a retry, with the same true flag as the other
  // network failures.
  EXPECT_EQ(transport_failure(slow.error()),
            UploadOutcome::retry("request timed out", std::nullopt, true));
}

// The token in the Authorization header reaches the server, and no redirect is followed.
TEST_F(ApiServerTest, SendsTheBearerTokenAndFollowsNoRedirect) {
  const std::string projects =
      *api_url(auth.api_base_url, {"organisations", auth.organisation_id, "me", "projects"}, true);
  // With the fixture's access token as a bearer token the server answers 200; the same request
  // without it gets 401.
  auto mine = http->send({.method = "GET", .url = projects, .bearer = auth.access_token});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200) << mine->body;
  auto anonymous = http->send({.method = "GET", .url = projects});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  fault({{"route", "GET /api/v1/organisations/*/me/projects"}, {"status", 301}});
  auto moved = http->send({.method = "GET", .url = projects, .bearer = auth.access_token});
  ASSERT_TRUE(moved);
  // The 301 comes back as the answer, which shows the redirect was not followed.
  EXPECT_EQ(moved->status, 301);
}

// HTTPS against the server with a certificate from a test authority handed to the client in
// code; a client without that anchor refuses the server.
TEST(ApiTls, TrustsAnExtraAnchorGivenInCode) {
  quorvel::testing::TempDir dir;
  const std::string d = dir.path().string();
  const std::string script =
      "cd '" + d +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Quorvel Test CA' >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "
      "'/CN=127.0.0.1' "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  // Every step is joined with &&, so 0 comes back only if all of them succeeded.
  ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the test certificates";
  quorvel::testing::DevServerOptions options;
  options.seed_demo = false;
  options.extra_args = {"--tls", d + "/server.pem", d + "/server.key"};
  auto server = quorvel::testing::DevServerProcess::start(options);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->base_url().starts_with("https://"));
  const std::string origin = (*server)->base_url();

  std::string pem;
  // `read_file` returns an error value, so false here means the file was read into `pem`.
  ASSERT_FALSE(util::read_file(dir.path() / "ca.pem", pem));
  auto trusting = util::HttpClient::create(
      {.user_agent = std::string(build::kUserAgent), .extra_trust_pem = pem});
  ASSERT_TRUE(trusting);
  // The client given the authority's PEM in code trusts the server.
  EXPECT_EQ(ApiClient(*trusting, false).health(origin).kind, HealthAnswer::Kind::Healthy);

  auto plain = util::HttpClient::create({.user_agent = std::string(build::kUserAgent)});
  ASSERT_TRUE(plain);
  auto refused = ApiClient(*plain, false).health(origin);
  // The client without that anchor fails in the transport, not with an HTTP status.
  EXPECT_EQ(refused.kind, HealthAnswer::Kind::Transport);
}

}  // namespace
}  // namespace quorvel::queue
