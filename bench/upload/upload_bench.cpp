// The upload path's costs against the development server on this machine.
//   1. Delivery throughput: 200 queued captures (≈60 KB, 4 KB and 12 KB images) delivered by
//      the uploader, one in flight, in captures per second; next to the floor measured in the
//      same run: the same five requests per capture (create, three PUTs, confirm) sent by a
//      bare libcurl loop on one reused handle. The ratio is what the uploader adds (aim: at most
//      1.3x).
//   2. Idle cost: the uploader and the monitor running on their threads with nothing due, for
//      a window of seconds: passes of each loop, the process's voluntary context switches and
//      CPU time. Between the monitor's own checks (every 15 s online) nothing should wake.
// Usage: bench_upload [captures] [idle seconds]
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "devserver_process.hpp"
#include "queue/api.hpp"
#include "queue/network.hpp"
#include "queue/store.hpp"
#include "queue/test_support.hpp"
#include "queue/uploader.hpp"
#include "testing/temp_dir.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::queue;
using Steady = std::chrono::steady_clock;

struct Server {
  std::unique_ptr<quorvel::testing::DevServerProcess> process;
  std::shared_ptr<util::HttpClient> http;
  CoreAuth auth;
  std::string project;
  std::string task;
};

json::Json post(util::HttpClient& http, const std::string& url, const json::Json& body) {
  const std::string text = body.dump();
  auto answer = http.send({.method = "POST",
                           .url = url,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = text});
  if (!answer) return nullptr;
  return json::Json::parse(answer->body, nullptr, false);
}

CoreAuth sign_in(Server& s) {
  const auto& p = *s.process;
  json::Json device = {{"installId", "bench"},
                       {"platform", "LINUX"},
                       {"osVersion", "Debian 12"},
                       {"appVersion", "2.0.4"},
                       {"hostname", "bench"}};
  auto answer = post(*s.http, p.api_base() + "/auth/desktop/login",
                     {{"email", p.value("DEMO_USER_PLAIN")},
                      {"password", p.value("DEMO_PASSWORD")},
                      {"device", device}});
  const auto& data = answer["data"];
  CoreAuth a;
  a.access_token = Secret(data["accessToken"].get<std::string>());
  a.expires_at = util::now_ms() + data["expiresIn"].get<std::int64_t>() * 1000;
  a.api_base_url = p.api_base();
  a.user_id = data["user"]["id"].get<std::string>();
  a.organisation_id = data["organisation"]["id"].get<std::string>();
  a.device_id = data["deviceId"].get<std::string>();
  return a;
}

NewCapture bench_capture(const Server& s, util::UuidV7Generator& ids, std::int64_t at) {
  NewCapture c = test::make_capture(ids.next(at), 60'000, 4'000, 12'000);
  c.user_id = s.auth.user_id;
  c.organisation_id = s.auth.organisation_id;
  c.project_id = s.project;
  c.task_id = s.task;
  c.captured_at = at;
  return c;
}

// --- the floor: a bare libcurl loop
// ---------------------------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Bare {
  CURL* h = curl_easy_init();
  ~Bare() { curl_easy_cleanup(h); }
  long send(const char* method, const std::string& url, const std::string& body,
            curl_slist* headers, std::string& answer) {
    answer.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

double bare_loop(Server& s, const std::vector<NewCapture>& captures) {
  Bare bare;
  curl_slist* api = nullptr;
  api = curl_slist_append(api, ("Authorization: Bearer " + s.auth.access_token.expose()).c_str());
  api = curl_slist_append(api, "Content-Type: application/json");
  api = curl_slist_append(api, "Expect:");
  curl_slist* put = curl_slist_append(nullptr, "Content-Type:");
  put = curl_slist_append(put, "Expect:");
  const std::string base =
      s.auth.api_base_url + "/organisations/" + s.auth.organisation_id + "/activities";
  std::string answer;
  std::size_t ok = 0;
  const auto t0 = Steady::now();
  for (const auto& c : captures) {
    CaptureRecord r;
    r.id = c.id, r.project_id = c.project_id, r.task_id = c.task_id, r.captured_at = c.captured_at;
    r.interval_minutes = c.interval_minutes, r.keyboard_count = c.keyboard_count,
    r.mouse_count = c.mouse_count;
    r.monitor_count = 1, r.content_type = c.content_type;
    r.original_size = static_cast<std::int64_t>(c.original.size());
    r.thumb_size = static_cast<std::int64_t>(c.thumb.size());
    r.tooltip_size = static_cast<std::int64_t>(c.tooltip.size());
    if (bare.send("POST", base, create_activity_body(r).dump(), api, answer) != 200 &&
        bare.send("POST", base, create_activity_body(r).dump(), api, answer) / 100 != 2)
      continue;
    auto j = json::Json::parse(answer, nullptr, false);
    bool all = true;
    for (const auto& u : j["data"]["uploads"]) {
      const std::string variant = u["variant"];
      const auto& bytes = variant == "original" ? c.original
                          : variant == "thumb"  ? c.thumb
                                                : c.tooltip;
      std::string body(bytes.begin(), bytes.end());
      std::string stored;
      all = all && bare.send("PUT", u["url"].get<std::string>(), body, put, stored) / 100 == 2;
    }
    all = all && bare.send("POST", base + "/" + c.id + "/uploaded", "", api, answer) / 100 == 2;
    ok += all;
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  curl_slist_free_all(api);
  curl_slist_free_all(put);
  if (ok != captures.size())
    std::fprintf(stderr, "bare loop: only %zu of %zu delivered\n", ok, captures.size());
  return static_cast<double>(captures.size()) / seconds;
}

class AlwaysOnline final : public ConnectivityHandle {
 public:
  NetworkStatus status() const override { return {true, std::nullopt}; }
  void set_origin(std::string) override {}
  void wake() override {}
};

double uploader_loop(Server& s, const std::vector<NewCapture>& captures) {
  quorvel::testing::TempDir dir;
  auto clock = std::make_shared<SystemClock>();
  auto store = *QueueStore::open(dir / "queue", clock);
  for (const auto& c : captures) (void)store->insert(c);
  auto online = std::make_shared<AlwaysOnline>();
  Uploader uploader(store, std::make_shared<ApiClient>(s.http, true), online, clock,
                    std::make_shared<EventSink>());
  uploader.set_authentication(s.auth);
  std::size_t done = 0;
  const auto t0 = Steady::now();
  for (;;) {
    const auto pass = uploader.pass();
    if (pass.end != UploadPass::End::Processed) break;
    ++done;
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  auto status = store->status(s.auth.user_id);
  if (done != captures.size() || !status || status->pending != 0)
    std::fprintf(stderr, "uploader: %zu passes for %zu captures\n", done, captures.size());
  return static_cast<double>(captures.size()) / seconds;
}

struct Usage {
  long switches;
  double cpu_ms;
};
Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return {u.ru_nvcsw + u.ru_nivcsw, ms(u.ru_utime) + ms(u.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200;
  const int idle_s = argc > 2 ? std::stoi(argv[2]) : 20;
  auto process = quorvel::testing::DevServerProcess::start();
  if (!process) {
    std::fprintf(stderr, "%s\n", process.error().c_str());
    return 1;
  }
  Server s;
  s.process = std::move(*process);
  s.http = *util::HttpClient::create({.user_agent = std::string(build::kUserAgent)});
  s.auth = sign_in(s);
  s.project = s.process->value("DEMO_PROJECT_ID");
  s.task = s.process->value("DEMO_TASK_ID");

  util::UuidV7Generator ids;
  auto batch = [&] {
    std::vector<NewCapture> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(bench_capture(s, ids, util::now_ms()));
    return out;
  };
  // warm-up, then alternate so that neither side gets the quieter moment
  (void)bare_loop(s, batch());
  std::vector<double> ours, floor;
  for (int round = 0; round < 3; ++round) {
    floor.push_back(bare_loop(s, batch()));
    ours.push_back(uploader_loop(s, batch()));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(floor.begin(), floor.end());
  std::printf(
      "{\"bench\":\"delivery\",\"captures\":%zu,\"uploader_per_s\":%.1f,\"bare_curl_per_s\":%.1f,"
      "\"ratio\":%.2f}\n",
      count, ours[1], floor[1], floor[1] / ours[1]);

  // idle: both loops on their threads, signed in, nothing queued, the API reachable
  quorvel::testing::TempDir dir;
  auto clock = std::make_shared<SystemClock>();
  auto store = *QueueStore::open(dir / "queue", clock);
  auto api = std::make_shared<ApiClient>(s.http, true);
  auto events = std::make_shared<EventSink>();
  auto monitor = std::make_shared<ConnectivityMonitor>(api, clock, events);
  auto uploader = std::make_shared<Uploader>(store, api, monitor, clock, events);
  monitor->set_origin(s.auth.api_base_url);
  uploader->set_authentication(s.auth);
  monitor->start();
  uploader->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first check and pass
  const Usage before = usage();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const Usage after = usage();
  std::printf(
      "{\"bench\":\"idle\",\"seconds\":%d,\"context_switches\":%ld,\"cpu_ms\":%.2f,\"per_hour_cpu_"
      "ms\":%.1f}\n",
      idle_s, after.switches - before.switches, after.cpu_ms - before.cpu_ms,
      (after.cpu_ms - before.cpu_ms) * 3600.0 / idle_s);
  return 0;
}
