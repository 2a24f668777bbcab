// The upload path's costs against the development server on this machine.
//   1. Delivery throughput: a queue of captures (≈60 KB, 4 KB and 12 KB images) delivered to
//      the development server, one in flight, in captures per second, three ways in the same
//      run, rounds alternating so that none gets the quieter moments:
//        uploader  the real Uploader on its own thread with the connectivity monitor beside it,
//                  from the wake-up until the queue reports nothing left;
//        floor     what a durable uploader must do and no more: pick the next capture from the
//                  same queue, read its three files, commit "sending", the same five requests
//                  (create, three PUTs, confirm) through the same pooled client, commit "done";
//        bare      a bare libcurl loop on one reused handle making the same five requests from
//                  memory, with no queue at all.
//      Every way must leave every capture of its batch complete on the server, three images
//      each; the bench says so when one does not. The ratios uploader/floor (aim: at most 1.2)
//      and uploader/bare (aim: at most 1.5) are medians of the rounds' ratios; the same ratios
//      of the CPU per capture (the bench's process, every thread) stand beside them, as a loaded
//      machine swamps the wall times with waits for a CPU.
//   2. Idle cost: the uploader and the monitor running on their threads with nothing due, for
//      a window of seconds: the process's voluntary context switches and CPU time. Between the
//      monitor's own checks (every 15 s online) nothing should wake.
// Usage: bench_upload [captures] [idle seconds] [--rounds N] [--load JOBS] [--only WAY]
//   --only WAY   runs that way alone (uploader, floor or bare), no warm-up: for a profile
//   --load JOBS  keeps JOBS compilers busy for the whole delivery part (g++ on a header-heavy
//                translation unit, over and over, at normal priority): the machine as a parallel
//                build loads it. Without it the machine is whatever it is; the load averages
//                at the start and end of the delivery part are printed with the figures. On a
//                machine shared with other work, `chrt -f 10 bench_upload ...` (without --load)
//                comes nearest to an idle one: the bench and its server run as soon as ready.
#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

extern char** environ;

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

// How many of the batch the server holds complete with all three images.
std::size_t complete_on_server(Server& s, const std::vector<NewCapture>& batch) {
  auto answer =
      s.http->send({.method = "GET",
                    .url = s.process->base_url() + "/__control/activities?userId=" + s.auth.user_id,
                    .headers = {{"X-Control-Token", s.process->value("CONTROL_TOKEN")}}});
  if (!answer || answer->status != 200) return 0;
  auto list = json::Json::parse(answer->body, nullptr, false);
  std::set<std::string> complete;
  for (const auto& a : list["data"])
    if (a["state"] == "complete" && a["images"].size() == 3)
      complete.insert(a["id"].get<std::string>());
  return static_cast<std::size_t>(std::count_if(
      batch.begin(), batch.end(), [&](const NewCapture& c) { return complete.count(c.id) > 0; }));
}

std::shared_ptr<QueueStore> filled_store(const std::filesystem::path& dir,
                                         const std::vector<NewCapture>& batch) {
  auto store = *QueueStore::open(dir, std::make_shared<SystemClock>());
  for (const auto& c : batch) (void)store->insert(c);
  return store;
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

// What one way took: captures per second and this process's CPU per capture (all threads).
struct Took {
  double per_s;
  double cpu_ms;
};

Took took(std::size_t captures, Steady::time_point t0, const Usage& before) {
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  const double n = static_cast<double>(captures);
  return {n / seconds, (usage().cpu_ms - before.cpu_ms) / n};
}

// --- bare: a libcurl loop on one handle, no queue ----------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Bare {
  CURL* h = curl_easy_init();
  ~Bare() { curl_easy_cleanup(h); }
  long send(const char* method, const std::string& url, std::string_view body, curl_slist* headers,
            std::string& answer) {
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

Took bare_loop(Server& s, const std::vector<NewCapture>& captures) {
  Bare bare;
  curl_slist* api = nullptr;
  api = curl_slist_append(api, ("Authorization: Bearer " + s.auth.access_token.expose()).c_str());
  api = curl_slist_append(api, "Content-Type: application/json");
  api = curl_slist_append(api, "Expect:");
  curl_slist* put = curl_slist_append(nullptr, "Content-Type: image/webp");
  put = curl_slist_append(put, "Expect:");
  const std::string base =
      s.auth.api_base_url + "/organisations/" + s.auth.organisation_id + "/activities";
  std::string answer;
  std::string stored;
  const Usage before = usage();
  const auto t0 = Steady::now();
  for (const auto& c : captures) {
    CaptureRecord r;
    static_cast<CaptureDetails&>(r) = c;
    r.content_type = c.content_type;
    r.original_size = static_cast<std::int64_t>(c.original.size());
    r.thumb_size = static_cast<std::int64_t>(c.thumb.size());
    r.tooltip_size = static_cast<std::int64_t>(c.tooltip.size());
    if (bare.send("POST", base, create_activity_body(r).dump(), api, answer) / 100 != 2) continue;
    auto j = json::Json::parse(answer, nullptr, false);
    bool all = true;
    for (const auto& u : j["data"]["uploads"]) {
      const std::string variant = u["variant"];
      const auto& bytes = variant == "original" ? c.original
                          : variant == "thumb"  ? c.thumb
                                                : c.tooltip;
      const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      all = all && bare.send("PUT", u["url"].get<std::string>(), body, put, stored) / 100 == 2;
    }
    if (all) bare.send("POST", base + "/" + c.id + "/uploaded", "", api, answer);
  }
  const Took result = took(captures.size(), t0, before);
  curl_slist_free_all(api);
  curl_slist_free_all(put);
  return result;
}

// --- floor: the same queue and client, two commits a capture -----------------------------------

Took floor_loop(Server& s, const std::vector<NewCapture>& captures) {
  quorvel::testing::TempDir dir;
  auto store = filled_store(dir / "queue", captures);
  ApiClient api(s.http, true);
  const auto& a = s.auth;
  std::array<std::string, 3> images;
  const Usage before = usage();
  const auto t0 = Steady::now();
  for (;;) {
    const std::int64_t now = util::now_ms();
    auto due = store->next_due(a.user_id, a.organisation_id, now, now + kDueHorizonMs);
    if (!due || !*due) break;
    const CaptureRecord& c = **due;
    for (auto variant : kVariants)
      (void)util::read_file(store->image_path(c.id, variant, c.content_type),
                            images[static_cast<size_t>(variant)]);
    (void)store->set_state(c.id, CaptureState::Creating);
    bool ok = false;
    if (auto created = api.create_activity(a, c, now)) {
      ok = true;
      for (const auto& upload : created->uploads) {
        const auto v = upload.variant == "original" ? ImageVariant::Original
                       : upload.variant == "thumb"  ? ImageVariant::Thumb
                                                    : ImageVariant::Tooltip;
        ok = ok && api.upload_image(upload, images[static_cast<size_t>(v)]).ok();
      }
      ok = ok && api.confirm_upload(a, c.id).ok();
    }
    // a failure ends the capture here too: the floor never sends one twice
    (void)(ok ? store->mark_done(c.id) : store->mark_failed(c.id, "bench"));
  }
  return took(captures.size(), t0, before);
}

// --- the uploader on its thread ----------------------------------------------------------------

// Wakes the bench when the queue reports nothing left to send.
class Drained final : public EventDelivery {
 public:
  std::optional<std::string> deliver(std::string_view name, const std::string& payload) override {
    if (name != "quorvel://queue") return std::nullopt;
    auto j = json::Json::parse(payload, nullptr, false);
    if (j["pending"] == 0 && j["uploading"] == 0) {
      std::lock_guard lock(mutex_);
      drained_ = true;
      cv_.notify_all();
    }
    return std::nullopt;
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return drained_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool drained_ = false;
};

Took uploader_loop(Server& s, const std::vector<NewCapture>& captures) {
  quorvel::testing::TempDir dir;
  auto store = filled_store(dir / "queue", captures);
  auto clock = std::make_shared<SystemClock>();
  auto events = std::make_shared<EventSink>();
  auto drained = std::make_shared<Drained>();
  events->set_delivery(drained);
  auto api = std::make_shared<ApiClient>(s.http, true);
  auto monitor = std::make_shared<ConnectivityMonitor>(api, clock, events);
  monitor->set_origin(s.auth.api_base_url);
  (void)monitor->pass();  // online before the first pass, as after any start
  monitor->start();
  auto uploader = std::make_shared<Uploader>(store, api, monitor, clock, events);
  const Usage before = usage();
  const auto t0 = Steady::now();
  uploader->start();
  uploader->set_authentication(s.auth);
  if (!drained->wait(std::chrono::seconds(600)))
    std::fprintf(stderr, "uploader: the queue did not drain\n");
  return took(captures.size(), t0, before);
}

// --- load and usage ----------------------------------------------------------------------------

// JOBS compilers running over and over until stopped.
class BuildLoad {
 public:
  explicit BuildLoad(int jobs) {
    if (jobs <= 0) return;
    source_ = dir_ / "load.cpp";
    std::ofstream(source_) << "#include <algorithm>\n#include <iostream>\n#include <map>\n"
                              "#include <ranges>\n#include <regex>\n#include <variant>\n"
                              "std::regex r(\"a+b\");\nint main() { return 0; }\n";
    for (int i = 0; i < jobs; ++i) {
      const std::string script = "while :; do g++ -std=c++2b -O2 -c -o " +
                                 (dir_ / ("load" + std::to_string(i) + ".o")).string() + " " +
                                 source_.string() + " || exit 1; done";
      const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: stopped whole
      pid_t pid = -1;
      if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) == 0)
        groups_.push_back(pid);
      posix_spawnattr_destroy(&attr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the compilers under way
  }
  ~BuildLoad() {
    for (pid_t group : groups_) ::kill(-group, SIGTERM);
    for (pid_t group : groups_) ::waitpid(group, nullptr, 0);
  }
  BuildLoad(const BuildLoad&) = delete;
  BuildLoad& operator=(const BuildLoad&) = delete;

 private:
  quorvel::testing::TempDir dir_;
  std::filesystem::path source_;
  std::vector<pid_t> groups_;
};

std::string load_average() {
  std::string text;
  (void)util::read_file("/proc/loadavg", text);
  return text.substr(0, text.find(' '));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string figures(const std::vector<double>& v) {
  std::string out = "[";
  for (double x : v) out += (out.size() > 1 ? "," : "") + fmt::format("{:.2f}", x);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> plain;
  int rounds = 3;
  int load_jobs = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if ((arg == "--rounds" || arg == "--load") && i + 1 < argc) {
      (arg == "--rounds" ? rounds : load_jobs) = std::stoi(argv[++i]);
    } else {
      plain.push_back(arg);
    }
  }
  const std::size_t count = plain.size() > 0 ? std::stoul(plain[0]) : 200;
  const int idle_s = plain.size() > 1 ? std::stoi(plain[1]) : 20;
  rounds = std::max(rounds, 1);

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
  bool complete = true;
  using Loop = Took (*)(Server&, const std::vector<NewCapture>&);
  auto run = [&](const std::string& name, Loop loop) {
    const auto captures = batch();
    const Took t = loop(s, captures);
    const std::size_t held = complete_on_server(s, captures);
    if (held != captures.size()) {
      std::fprintf(stderr, "%s: only %zu of %zu complete on the server\n", name.c_str(), held,
                   captures.size());
      complete = false;
    }
    return t;
  };
  const std::vector<std::pair<std::string, Loop>> ways = {
      {"uploader", &uploader_loop}, {"floor", &floor_loop}, {"bare", &bare_loop}};

  // per way: captures per second and CPU ms per capture of each round
  std::map<std::string, std::vector<Took>> rounds_of;
  std::vector<double> vs_floor, vs_bare;
  std::string load_before, load_after;
  {
    BuildLoad load(load_jobs);
    load_before = load_average();
    if (!only.empty()) {
      const auto way =
          std::find_if(ways.begin(), ways.end(), [&](const auto& w) { return w.first == only; });
      if (way == ways.end()) return 2;
      const Took t = run(only, way->second);
      std::printf(
          "{\"bench\":\"delivery\",\"only\":\"%s\",\"captures\":%zu,\"per_s\":%.2f,"
          "\"ms\":%.1f,\"cpu_ms\":%.2f,\"all_delivered\":%s}\n",
          only.c_str(), count, t.per_s, 1000 / t.per_s, t.cpu_ms, complete ? "true" : "false");
      return complete ? 0 : 1;
    }
    (void)run("warm-up", &bare_loop);
    (void)run("warm-up", &floor_loop);
    // each round in another order, so that no way always follows the same neighbour
    for (int round = 0; round < rounds; ++round) {
      std::map<std::string, double> per_s;
      for (std::size_t k = 0; k < ways.size(); ++k) {
        const auto& [name, loop] = ways[(static_cast<std::size_t>(round) + k) % ways.size()];
        const Took t = run(name, loop);
        rounds_of[name].push_back(t);
        per_s[name] = t.per_s;
      }
      vs_floor.push_back(per_s["floor"] / per_s["uploader"]);
      vs_bare.push_back(per_s["bare"] / per_s["uploader"]);
    }
    load_after = load_average();
  }
  std::string line = fmt::format(
      "{{\"bench\":\"delivery\",\"captures\":{},\"rounds\":{},\"load_jobs\":{},"
      "\"loadavg\":[{},{}]",
      count, rounds, load_jobs, load_before, load_after);
  std::map<std::string, double> cpu_of;
  for (const auto& [name, loop] : ways) {
    std::vector<double> per_s, cpu;
    for (const Took& t : rounds_of[name]) per_s.push_back(t.per_s), cpu.push_back(t.cpu_ms);
    cpu_of[name] = median(cpu);
    line += fmt::format(",\"{0}_per_s\":{1:.2f},\"{0}_ms\":{2:.1f},\"{0}_cpu_ms\":{3:.2f}", name,
                        median(per_s), 1000 / median(per_s), cpu_of[name]);
  }
  // Wall-time ratios per round (its three runs side by side), then their median. On a loaded
  // machine the waits for a CPU after every request and flush swamp them; the CPU ratios show
  // what the uploader itself adds whatever the load.
  line += fmt::format(
      ",\"uploader_vs_floor\":{:.2f},\"uploader_vs_bare\":{:.2f},\"rounds_vs_floor\":{},"
      "\"rounds_vs_bare\":{},\"cpu_uploader_vs_floor\":{:.2f},\"cpu_uploader_vs_bare\":{:.2f},"
      "\"all_delivered\":{}}}",
      median(vs_floor), median(vs_bare), figures(vs_floor), figures(vs_bare),
      cpu_of["uploader"] / cpu_of["floor"], cpu_of["uploader"] / cpu_of["bare"], complete);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (idle_s <= 0) return complete ? 0 : 1;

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
  return complete ? 0 : 1;
}
