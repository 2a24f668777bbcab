#pragma once
// Test fixture for the upload path: the development server on a free loopback port, signed in
// as its plain demo member, its control API, and a queue of captures it accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "build_info.hpp"
#include "devserver_process.hpp"
#include "queue/api.hpp"
#include "queue/store.hpp"
#include "queue/test_support.hpp"
#include "queue/upload_ports.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quorvel::queue::test {

class FakeConnectivity final : public ConnectivityHandle {
 public:
  NetworkStatus status() const override { return {online.load(), std::nullopt}; }
  void set_origin(std::string) override {}
  void wake() override { ++wakes; }
  std::atomic<bool> online{true};
  std::atomic<int> wakes{0};
};

// Every delivered event, name and payload, in order.
class Events final : public EventDelivery {
 public:
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(std::string(name), nlohmann::ordered_json::parse(payload));
    return std::nullopt;
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  // The payloads of one event name, taking every event seen.
  std::vector<nlohmann::ordered_json> take(std::string_view name) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [n, p] : take())
      if (n == name) out.push_back(std::move(p));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> seen_;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_server({}); }

  void start_server(std::vector<std::string> extra_args) {
    quorvel::testing::DevServerOptions options;
    options.extra_args = std::move(extra_args);
    auto started = quorvel::testing::DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auto client = util::HttpClient::create({.user_agent = std::string(build::kUserAgent)});
    ASSERT_TRUE(client) << client.error().display();
    http = *client;
    auth = sign_in();
  }

  // The server's answer as JSON, or null on a transport failure.
  json::Json call(const std::string& method, const std::string& path,
                  const json::Json& body = nullptr, std::vector<util::HttpHeader> headers = {},
                  std::optional<Secret> bearer = {}) {
    const std::string text = body.is_null() ? std::string() : body.dump();
    if (!body.is_null()) headers.push_back({"Content-Type", "application/json"});
    auto answer =
        http->send({.method = method,
                    .url = server->base_url() + path,
                    .headers = std::move(headers),
                    .bearer = std::move(bearer),
                    .body = body.is_null() ? std::nullopt : std::optional<std::string_view>(text)});
    if (!answer) return nullptr;
    last_status = answer->status;
    return json::Json::parse(answer->body, nullptr, false);
  }

  json::Json control(const std::string& method, const std::string& path,
                     const json::Json& body = nullptr) {
    return call(method, "/__control" + path, body,
                {{"X-Control-Token", server->value("CONTROL_TOKEN")}});
  }

  // The raw bytes of a control answer (stored images).
  std::string control_bytes(const std::string& path) {
    auto answer = http->send({.method = "GET",
                              .url = server->base_url() + "/__control" + path,
                              .headers = {{"X-Control-Token", server->value("CONTROL_TOKEN")}}});
    return answer && answer->status == 200 ? answer->body : std::string();
  }

  // Arms one fault, e.g. {"route": "POST /api/v1/organisations/*/activities", "status": 500}.
  void fault(json::Json spec) {
    control("POST", "/faults", spec);
    ASSERT_TRUE(last_status == 200 || last_status == 201) << spec.dump();
  }

  void clear_faults() { control("DELETE", "/faults"); }

  CoreAuth sign_in() {
    json::Json device = {{"installId", "install-upload-test"},
                         {"platform", "LINUX"},
                         {"osVersion", "Debian 12"},
                         {"appVersion", "2.0.4"},
                         {"hostname", "test-host"}};
    auto answer = call("POST", "/api/v1/auth/desktop/login",
                       {{"email", server->value("DEMO_USER_PLAIN")},
                        {"password", server->value("DEMO_PASSWORD")},
                        {"device", device}});
    EXPECT_EQ(last_status, 200) << answer.dump();
    const auto& data = answer["data"];
    CoreAuth a;
    a.access_token = Secret(data["accessToken"].get<std::string>());
    a.expires_at = util::now_ms() + data["expiresIn"].get<std::int64_t>() * 1000;
    a.api_base_url = server->api_base();
    a.user_id = data["user"]["id"].get<std::string>();
    a.organisation_id = data["organisation"]["id"].get<std::string>();
    a.device_id = data["deviceId"].get<std::string>();
    return a;
  }

  // A capture of the signed-in member that the server accepts, taken at `captured_at`.
  NewCapture capture_at(std::int64_t captured_at) {
    NewCapture c = make_capture(uuids.next(captured_at));
    c.user_id = auth.user_id;
    c.organisation_id = auth.organisation_id;
    c.project_id = server->value("DEMO_PROJECT_ID");
    c.task_id = server->value("DEMO_TASK_ID");
    c.captured_at = captured_at;
    return c;
  }

  // The activities the server holds, by id.
  std::map<std::string, json::Json> activities() {
    std::map<std::string, json::Json> out;
    const auto answer = control("GET", "/activities");
    EXPECT_TRUE(answer.is_object() && answer.contains("data")) << answer.dump();
    for (const auto& a : answer["data"]) out[a["id"].get<std::string>()] = a;
    return out;
  }

  std::unique_ptr<quorvel::testing::DevServerProcess> server;
  std::shared_ptr<util::HttpClient> http;
  CoreAuth auth;
  long last_status = 0;
  util::UuidV7Generator uuids;
};

}  // namespace quorvel::queue::test
