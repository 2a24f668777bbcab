#include "reports/sender.hpp"

#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "testing/raw_http_server.hpp"

namespace quorvel::reports {

using namespace diag;  // the logger's events are what the reports are made of
namespace {

using testing::DevServerProcess;

std::shared_ptr<util::HttpClient> http_client() {
  util::HttpClientOptions options;
  options.user_agent = "Quorvel-Desktop/test";
  auto client = util::HttpClient::create(options);
  EXPECT_TRUE(client);
  return *client;
}

// A demo member signed in on the development server, and its control API.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init(std::nullopt, "2.0.4");
    auto started = DevServerProcess::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    http_ = http_client();
    nlohmann::json login = {{"email", server_->value("DEMO_USER_PLAIN")},
                            {"password", server_->value("DEMO_PASSWORD")},
                            {"device", {{"installId", "sender-test"}}}};
    auto answer = post(server_->api_base() + "/auth/desktop/login", login.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto data = nlohmann::json::parse(answer.body)["data"];
    credentials_ = SenderCredentials{server_->api_base(), data["organisation"]["id"],
                                     Secret(data["accessToken"].get<std::string>())};
  }

  util::HttpResponse post(const std::string& url, const std::string& body, bool control = false) {
    util::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    if (control) request.headers.push_back({"X-Control-Token", server_->value("CONTROL_TOKEN")});
    request.body = body;
    auto answer = http_->send(request);
    EXPECT_TRUE(answer);
    return answer ? *answer : util::HttpResponse{};
  }

  // Reports the server has taken so far, oldest first.
  std::vector<nlohmann::json> arrived() {
    util::HttpRequest request;
    request.url = server_->base_url() + "/__control/diagnostics";
    request.headers.push_back({"X-Control-Token", server_->value("CONTROL_TOKEN")});
    auto answer = http_->send(request);
    EXPECT_TRUE(answer && answer->status == 200);
    if (!answer) return {};
    const auto parsed = nlohmann::json::parse(answer->body);
    return {parsed["data"].begin(), parsed["data"].end()};
  }

  void fail_next_report(int status) {
    nlohmann::json fault = {{"route", "POST /api/v1/organisations/*/desktop/errors"},
                            {"status", status},
                            {"code", "TEST"},
                            {"message", "test fault"}};
    ASSERT_EQ(post(server_->base_url() + "/__control/faults", fault.dump(), true).status, 201);
  }

  static void add(ReportBuffer& buffer, int from, int count, std::string_view what = "failure") {
    for (int i = from; i < from + count; ++i) {
      const std::string message = std::string(what) + " " + std::to_string(i);
      buffer.record(Record{Level::Error,
                           "quorvel_desktop_lib::queue::uploader",
                           "quorvel_desktop_lib::queue::uploader",
                           message,
                           {},
                           1'000'000});
    }
  }
  static std::shared_ptr<ReportBuffer> waiting(int count) {
    auto buffer = std::make_shared<ReportBuffer>();
    add(*buffer, 0, count);
    return buffer;
  }

  ReportSender sender(std::shared_ptr<ReportBuffer> buffer, bool signed_in = true) {
    CredentialsSource source = [this, signed_in]() -> std::optional<SenderCredentials> {
      ++credential_reads_;
      if (!signed_in) return std::nullopt;
      return credentials_;
    };
    SenderOptions options;
    options.allow_local_http = true;
    return ReportSender(std::move(buffer), http_, source, options);
  }

  std::unique_ptr<DevServerProcess> server_;
  std::shared_ptr<util::HttpClient> http_;
  std::optional<SenderCredentials> credentials_;
  int credential_reads_ = 0;
};

TEST_F(SenderTest, SendsTheTwentyOldestAndKeepsTheRest) {
  auto buffer = waiting(25);
  auto s = sender(buffer);
  EXPECT_EQ(s.pass(), std::chrono::seconds(60));
  EXPECT_EQ(buffer->size(), 5u);
  EXPECT_EQ(buffer->front(1).at(0).message, "queue::uploader: failure 20");
  auto reports = arrived();
  ASSERT_EQ(reports.size(), 20u);
  const auto& first = reports.front()["report"];
  EXPECT_EQ(first["message"], "queue::uploader: failure 0");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["context"], nlohmann::json({{"os", "linux"}}));
  EXPECT_EQ(first["occurredAt"], "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(reports.back()["report"]["message"], "queue::uploader: failure 19");
  // the next round sends the remaining five
  s.pass();
  EXPECT_EQ(buffer->size(), 0u);
  EXPECT_EQ(arrived().size(), 25u);
}

TEST_F(SenderTest, KeepsReportsTheApiCannotTakeNowAndDropsRefusedOnes) {
  struct Case {
    int status;
    std::size_t left;
  };
  for (const Case c : {Case{429, 25}, Case{401, 25}, Case{503, 25}, Case{400, 5}, Case{404, 5}}) {
    SCOPED_TRACE(c.status);
    auto buffer = waiting(25);
    fail_next_report(c.status);
    auto s = sender(buffer);
    s.pass();
    EXPECT_EQ(buffer->size(), c.left);
  }
  EXPECT_TRUE(arrived().empty());
}

// While the organisation's server takes the request, 30 newer errors push the 30 oldest out of
// the full buffer, the 20 on their way among them: none of the unsent goes.
TEST_F(SenderTest, RemovesExactlyWhatWentWhenTheFullBufferMovedDuringTheRequest) {
  auto buffer = waiting(100);
  std::string request;
  testing::RawHttpServer server(
      [&](const std::string& received, testing::RawHttpServer::Peer& peer) {
        request = received;
        add(*buffer, 0, 30, "newer");
        peer.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      });
  credentials_->api_base_url = server.url("/api/v1");
  credentials_->organisation_id = "org-1";
  auto s = sender(buffer);
  s.pass();
  ASSERT_TRUE(request.starts_with("POST /api/v1/organisations/org-1/desktop/errors ")) << request;
  EXPECT_NE(request.find("\"message\":\"queue::uploader: failure 19\""), std::string::npos);
  EXPECT_EQ(request.find("failure 20\""), std::string::npos);
  ASSERT_EQ(buffer->size(), 100u);
  EXPECT_EQ(buffer->front(1).at(0).message, "queue::uploader: failure 30");
  EXPECT_EQ(buffer->front(100).back().message, "queue::uploader: newer 29");
}

TEST_F(SenderTest, NothingIsSentWithoutCredentialsOrAcrossPlainHttpWhenNotAllowed) {
  auto buffer = waiting(3);
  auto signed_out = sender(buffer, false);
  signed_out.pass();
  EXPECT_EQ(credential_reads_, 1);
  // a release build never posts reports over plain HTTP, even to this machine
  ReportSender release(buffer, http_, [this] { return credentials_; });
  release.pass();
  EXPECT_EQ(buffer->size(), 3u);
  EXPECT_TRUE(arrived().empty());
}

TEST_F(SenderTest, ItsOwnLinesNeverBecomeReports) {
  init(std::nullopt, "2.0.4");
  auto buffer = waiting(2);
  collect_reports_into(buffer);
  fail_next_report(503);
  auto s = sender(buffer);
  s.pass();  // "diagnostics sent" with status 503
  credentials_->api_base_url = "http://127.0.0.1:1/api/v1";
  s.pass();  // "diagnostics not sent (network)"
  set_report_collector(nullptr);
  EXPECT_EQ(buffer->size(), 2u);
}

}  // namespace
}  // namespace quorvel::reports
