/*
 * Tests the updater from the choice of feed URL through to a full install. The pure functions are
 * checked against tables of cases. UpdaterTest starts the development server process, publishes
 * tar.gz releases into its release folder, and runs the update test program as a child to install,
 * roll back or refuse. run_and_read gathers those children's exit status and output, and snapshot
 * records a folder's files before and after. The last tests call check_previous_update on prepared
 * folders, or run the test program in them, to cover cleanup, counting of unconfirmed starts,
 * rollback and confirmation.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "devserver_process.hpp"
#include "testing/child_process.hpp"
#include "testing/raw_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "update/install.hpp"
#include "update/release_config.hpp"
#include "util/base64.hpp"

// The test's own environment, passed on so that children see the same variables.
extern char** environ;

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::DevServerProcess;

// Reads a file as raw bytes. A file that cannot be opened reads as empty.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set after writing, so it does not depend on the umask. The default is 0644.
void write_text(const fs::path& p, std::string_view text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Runs a program to its end and gives its exit status and standard output.
std::pair<int, std::string> run_and_read(const std::vector<std::string>& args) {
  int fds[2];
  // Both pipe ends are close-on-exec. The dup2 onto standard output gives the child a copy without
  // that flag, so only its stdout carries the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  std::vector<char*> argv;
  // argv needs mutable char pointers, so they are taken from a copy of the arguments.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawnp searches PATH, so plain names such as tar or setpriv work.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that read sees end of file only once every process holding
  // the child's stdout is done. That includes a program the child restarts into or leaves running,
  // and their lines become part of the result.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // A failed spawn, a failed wait, or a death by signal all give -1.
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return {-1, out};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Every file of a folder with its content and mode.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Only the top level is listed. Each name maps to its numeric mode and its content, so a change
  // to either shows when two snapshots are compared.
  for (const auto& e : fs::directory_iterator(dir))
    files[e.path().filename().string()] =
        std::to_string(static_cast<int>(fs::status(e.path()).permissions())) + ":" +
        read_text(e.path());
  return files;
}

TEST(FeedEndpoint, SignedInOverHttpsOrTheConfiguredFeed) {
  // The release key stays empty because feed_endpoint never reads it.
  UpdaterConfig config{
      "https://app.example.com/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}",
      "",
      true,
      "linux",
      "x86_64",
      "2.0.4"};
  struct Case {
    std::optional<std::string> base;  // signed in with this API base
    std::string url;
    bool bearer;
  };
  const Case cases[] = {
      {"https://api.example.com/api/v1/",
       "https://api.example.com/api/v1/desktop/update/linux/x86_64/2.0.4", true},
      {" https://api.example.com/api/v1// ",
       "https://api.example.com/api/v1/desktop/update/linux/x86_64/2.0.4", true},
      {"http://127.0.0.1:8787/api/v1",
       "https://app.example.com/api/v1/desktop/update/linux/x86_64/2.0.4", false},
      {"https://", "https://app.example.com/api/v1/desktop/update/linux/x86_64/2.0.4", false},
      {std::nullopt, "https://app.example.com/api/v1/desktop/update/linux/x86_64/2.0.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("signed out"));
    std::optional<FeedAuth> auth;
    if (c.base) auth = FeedAuth{*c.base, Secret("token-1")};
    auto endpoint = feed_endpoint(config, auth);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->url, c.url);
    EXPECT_EQ(endpoint->bearer.has_value(), c.bearer);
  }
  // a token that cannot be a header line is never sent
  auto bad = feed_endpoint(config, FeedAuth{"https://api.example.com", Secret("a\r\nX-Evil: 1")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "the access token can't be sent");
  // allow_local_http is off here, so even the local plain-HTTP feed counts as not configured.
  for (std::string endpoint :
       {"", "not a url", "file:///etc/update.json", "http://127.0.0.1:8787/api/v1/feed"}) {
    UpdaterConfig broken = config;
    broken.endpoint = endpoint;
    auto chosen = feed_endpoint(broken, std::nullopt);
    ASSERT_FALSE(chosen) << endpoint;
    EXPECT_EQ(chosen.error().display(), "the update feed is not configured");
  }
}

TEST(DevelopmentUpdateSettings, OnlyDevelopmentBuildsTakeTheFeedAndKeyFromTheEnvironment) {
  const std::map<std::string, std::string> vars = {
      {"QUORVEL_UPDATE_URL",
       " http://127.0.0.1:9/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}} "},
      {"QUORVEL_UPDATE_PUBLIC_KEY", "dGVzdCBrZXk="}};
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Only beta and staging apply. stable and the empty channel leave everything untouched,
  // allow_local_http included.
  for (std::string channel : {"stable", "beta", "staging", ""}) {
    SCOPED_TRACE(channel);
    UpdaterConfig config{
        "https://app.example.com/feed", "release-key", true, "linux", "x86_64", "2.0.4"};
    auto applied = apply_development_update_settings(config, channel, env);
    if (channel == "beta" || channel == "staging") {
      EXPECT_EQ(applied.size(), 2u);
      EXPECT_EQ(config.endpoint,
                "http://127.0.0.1:9/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}");
      EXPECT_EQ(config.public_key, "dGVzdCBrZXk=");
      EXPECT_TRUE(config.allow_local_http);
    } else {
      EXPECT_TRUE(applied.empty());
      EXPECT_EQ(config.endpoint, "https://app.example.com/feed");
      EXPECT_EQ(config.public_key, "release-key");
      EXPECT_FALSE(config.allow_local_http);
    }
  }
  // blank or unset settings leave the build's own
  UpdaterConfig config{
      "https://app.example.com/feed", "release-key", true, "linux", "x86_64", "2.0.4"};
  // A URL of only spaces trims to nothing and the key is unset, so neither is applied and the
  // returned list is empty.
  auto blank = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "QUORVEL_UPDATE_URL") return std::string("  ");
    return std::nullopt;
  };
  EXPECT_TRUE(apply_development_update_settings(config, "beta", blank).empty());
  EXPECT_EQ(config.endpoint, "https://app.example.com/feed");
  EXPECT_EQ(config.public_key, "release-key");
}

// The feed's answer read into a release: what is refused and how, and where the token goes.
TEST(ReleaseFromFeed, ReadsTheOfferAndRefusesWhatIsNotOne) {
  UpdaterConfig config;
  config.target = "linux";
  config.arch = "x86_64";
  config.current_version = "2.0.4";
  const FeedEndpoint feed{"https://app.example.com/api/v1/desktop/update/linux/x86_64/2.0.4",
                          Secret("token")};
  const std::string same_host = "https://app.example.com/releases/q-2.1.0";
  const std::string other_host = "https://cdn.example.net/q-2.1.0";
  // Builds an answer in the platforms form, with one linux-x86_64 entry for the given version and
  // URL.
  auto platforms = [](const std::string& version, const std::string& url) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T10:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"c2ln"}}})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<UpdateError::Kind> error;
    bool offered;
    bool bearer;
    bool development = false;  // a development build: plain HTTP to this machine allowed
  };
  // The flat form has no platforms object and writes its version as v2.1, which still parses as
  // newer than 2.0.4. The same-host case gets the token because it shares scheme, host and port
  // with the feed.
  const Case cases[] = {
      {"newer, same host", platforms("2.1.0", same_host), {}, true, true},
      {"newer, other host", platforms("2.1.0", other_host), {}, true, false},
      {"flat form",
       R"({"version":"v2.1","url":")" + other_host + R"(","signature":"c2ln"})",
       {},
       true,
       false},
      {"same version", platforms("2.0.4", same_host), {}, false, false},
      {"older pre-release", platforms("2.0.4-rc.1", same_host), {}, false, false},
      {"not JSON", "<html>502</html>", UpdateError::Kind::InvalidAnswer, false, false},
      {"an array", "[]", UpdateError::Kind::InvalidAnswer, false, false},
      {"no version", R"({"platforms":{}})", UpdateError::Kind::InvalidAnswer, false, false},
      {"no entry for this system",
       R"({"version":"2.1.0","platforms":{"darwin-aarch64":{"url":"https://a/b","signature":"c2ln"}}})",
       UpdateError::Kind::NoPlatform, false, false},
      {"entry not an object", R"({"version":"2.1.0","platforms":{"linux-x86_64":"x"}})",
       UpdateError::Kind::InvalidAnswer, false, false},
      {"no signature", R"({"version":"2.1.0","url":"https://a/b"})",
       UpdateError::Kind::InvalidAnswer, false, false},
      {"file URL", platforms("2.1.0", "file:///etc/passwd"), UpdateError::Kind::InvalidAnswer,
       false, false},
      // a release build downloads over HTTPS only; a development build also from this machine
      {"plain HTTP", platforms("2.1.0", "http://cdn.example.net/q-2.1.0"),
       UpdateError::Kind::InvalidAnswer, false, false},
      {"plain HTTP to this machine", platforms("2.1.0", "http://127.0.0.1:8787/q-2.1.0"),
       UpdateError::Kind::InvalidAnswer, false, false},
      {"development, plain HTTP to this machine",
       platforms("2.1.0", "http://127.0.0.1:8787/q-2.1.0"),
       {},
       true,
       false,
       true},
      {"development, plain HTTP elsewhere", platforms("2.1.0", "http://cdn.example.net/q-2.1.0"),
       UpdateError::Kind::InvalidAnswer, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterConfig build = config;
    build.allow_local_http = c.development;
    auto got = release_from_feed(build, feed, c.body);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.offered);
    if (!c.offered) continue;
    EXPECT_EQ((*got)->signature, "c2ln");
    EXPECT_EQ((*got)->download_bearer.has_value(), c.bearer);
  }
  // without a token to begin with, none goes with the download
  auto anonymous = release_from_feed(config, FeedEndpoint{feed.url, std::nullopt},
                                     platforms("2.1.0", same_host));
  ASSERT_TRUE(anonymous && *anonymous);
  EXPECT_FALSE((*anonymous)->download_bearer);
  EXPECT_EQ((*anonymous)->notes, "n");
  EXPECT_EQ((*anonymous)->published_at, "2026-12-01T10:00:00Z");
}

TEST(ProgressSteps, StepByKnownAndUnknownSize) {
  EXPECT_EQ(ProgressSteps(20'000'000).step(), 200'000u);  // 1 %
  EXPECT_EQ(ProgressSteps(3'000'000).step(), 65'536u);
  EXPECT_EQ(ProgressSteps(std::nullopt).step(), 1'048'576u);
  // chunks of 16 KiB over 3 MB: the first chunk, then every 64 KiB, and the completion
  for (std::optional<std::uint64_t> total :
       {std::optional<std::uint64_t>(3'000'000), std::optional<std::uint64_t>()}) {
    ProgressSteps steps(total);
    std::vector<std::uint64_t> events;
    std::uint64_t left = 3'000'000;
    while (left > 0) {
      const std::uint64_t chunk = std::min<std::uint64_t>(16'384, left);
      left -= chunk;
      if (steps.add(chunk)) events.push_back(steps.downloaded());
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), 16'384u);
    // Only the inner gaps are checked, because the last known-size event is the completion, which
    // can come sooner than a full step.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
      EXPECT_EQ(events[i] - events[i - 1], total ? 65'536u : 1'048'576u);
    if (total) {
      EXPECT_EQ(events.back(), 3'000'000u);
      EXPECT_EQ(events.size(), 2u + (3'000'000 - 16'384) / 65'536);
    } else {
      EXPECT_EQ(events.size(), 3u);  // 16 KiB, 1 MiB + 16 KiB, 2 MiB + 16 KiB
    }
  }
}

// How a published release is made: by default a program that confirms its start (as the
// real one does once set-up is done) and answers with its version and its arguments.
struct Making {
  // When empty, publish_program writes its default script.
  std::string script{};  // the program's text instead
  // 0755 by default. The modes test sets looser ones to show that they are not kept.
  fs::perms program_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::perms readme_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read;
  std::function<void(const fs::path& folder)> extra{};  // more entries in the release
};

// The development server's feed, its release folder and its signing key.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh development server. Its release folder, release key and API base are
    // read from the values it reports. allow_local_http matches a development build, so the local
    // plain-HTTP server is accepted.
    auto started = DevServerProcess::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    releases_ = server_->value("RELEASES_DIR");
    ASSERT_FALSE(releases_.empty());
    util::HttpClientOptions options;
    options.user_agent = "Quorvel-Desktop/2.0.4";
    // One client is shared by every Updater in the test and by fault().
    http_ = *util::HttpClient::create(options);
    config_ = UpdaterConfig{
        endpoint(), server_->value("UPDATE_PUBLIC_KEY"), true, "linux", "x86_64", "2.0.4"};
    config_.allow_local_http = true;  // as a development build, for the local server
  }

  std::string endpoint() const {
    return server_->api_base() + "/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  }
  fs::path release_file(std::string_view version) const {
    return releases_ / ("quorvel-" + std::string(version) + "-linux-x86_64.tar.gz");
  }

  void publish_program(std::string_view version, const Making& making = Making()) {
    testing::TempDir work;
    const fs::path folder = work / ("quorvel-" + std::string(version));
    fs::create_directories(folder);
    // The default script deletes the pending-update file beside itself, as a confirmed start does,
    // then prints its version and arguments for the install tests to read back.
    const std::string script =
        !making.script.empty() ? making.script
                               : "#!/bin/sh\nrm -f \"$(dirname \"$0\")/.quorvel-pending-update\"\n"
                                 "echo \"quorvel " +
                                     std::string(version) + " $*\"\n";
    write_text(folder / "quorvel", script, making.program_mode);
    write_text(folder / "README", "Quorvel " + std::string(version) + "\n", making.readme_mode);
    write_text(folder / "com.quorvel.desktop.desktop", "[Desktop Entry]\nName=Quorvel\n");
    if (making.extra) making.extra(folder);
    // The archive holds one top-level folder named after the version. tar builds it from inside
    // the temporary work folder.
    ASSERT_EQ(testing::run_program({"tar", "-czf", release_file(version).string(), "-C",
                                    work.path().string(), folder.filename().string()}),
              0);
  }

  // The program at version 2.0.4 in a folder of its own, as a user unpacked it.
  fs::path install_app(const std::string& name = "app") {
    const fs::path app = dir_ / name;
    fs::create_directories(app);
    // The built update test program becomes the app's executable at version 2.0.4.
    fs::copy_file(UPDATE_TEST_PROGRAM, app / "quorvel");
    write_text(app / "README", "Quorvel 2.0.4\n");
    return app;
  }

  // Arms a fault of the development server, e.g. {"route": "GET /releases/*", "delayMs": 100}.
  void fault(const nlohmann::json& spec) {
    // A fault is armed by posting JSON to the server's control route along with its control token.
    // 201 means the fault was accepted.
    util::HttpRequest request;
    request.method = "POST";
    request.url = server_->base_url() + "/__control/faults";
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Control-Token", server_->value("CONTROL_TOKEN")}};
    const std::string body = spec.dump();
    request.body = body;
    auto answer = http_->send(request);
    ASSERT_TRUE(answer && answer->status == 201);
  }

  std::unique_ptr<DevServerProcess> server_;
  fs::path releases_;
  std::shared_ptr<util::HttpClient> http_;
  UpdaterConfig config_;
  // The test's own scratch folder for installed apps and downloads.
  testing::TempDir dir_;
};

TEST_F(UpdaterTest, AvailableOnlyWhenTheFeedOffersANewerRelease) {
  Updater updater(http_, config_);
  // With no release published, the feed offers nothing.
  auto none = updater.check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  // A release at the running version is still no update.
  write_text(release_file("2.0.4"), "the running version");
  none = updater.check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  write_text(release_file("2.1.0"), "a newer one");
  write_text(releases_ / "quorvel-2.1.0.notes", "Faster uploads.\n");
  auto offered = updater.check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_TRUE(offered) << offered.error().display();
  ASSERT_TRUE(*offered);
  const Release& release = **offered;
  EXPECT_EQ(release.version, "2.1.0");
  // The notes file's trailing newline is not part of the release notes.
  EXPECT_EQ(release.notes, "Faster uploads.");
  EXPECT_TRUE(release.published_at);
  EXPECT_EQ(release.url, server_->base_url() + "/releases/quorvel-2.1.0-linux-x86_64.tar.gz");

  // nothing for this processor
  UpdaterConfig arm = config_;
  arm.arch = "aarch64";
  // Having no release for aarch64 shows as nothing on offer, not as an error.
  auto other = Updater(http_, arm).check(std::nullopt, Updater::kCheckTimeout);
  EXPECT_TRUE(other && !*other);
  // the server cannot be reached
  UpdaterConfig gone = config_;
  // Port 1 on this machine is expected to refuse the connection, so the send fails and maps to
  // Unreachable.
  gone.endpoint =
      "http://127.0.0.1:1/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  auto unreachable = Updater(http_, gone).check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().display(), "the update server could not be reached");
}

TEST_F(UpdaterTest, DownloadReportsProgressAndAcceptsTheSignedFile) {
  // 3,000,000 random bytes make the download span many chunks. With that known size, the step is
  // 65,536.
  std::string content(3'000'000, '\0');
  randombytes_buf(content.data(), content.size());
  write_text(release_file("2.1.0"), content);
  Updater updater(http_, config_);
  auto release = updater.check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_TRUE(release && *release);
  std::vector<UpdateProgress> events;
  auto done = updater.download(
      **release, dir_ / "download", [&](const UpdateProgress& p) { events.push_back(p); },
      Updater::kInstallTimeout);
  ASSERT_TRUE(done) << done.error().display() << " " << done.error().message();
  EXPECT_EQ(read_text(dir_ / "download"), content);
  // There is at least a first-chunk event, the completion event and the verifying event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().phase, UpdatePhase::Verifying);
  EXPECT_EQ(events.back().downloaded_bytes, 3'000'000u);
  EXPECT_EQ(events.back().total_bytes, 3'000'000u);
  // Once the verifying event is removed, the last event left is the completion at the full size.
  events.pop_back();
  EXPECT_EQ(events.back().downloaded_bytes, 3'000'000u);
  // Chunk sizes from the network vary, so each inner gap is at least one step and less than two.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].phase, UpdatePhase::Downloading);
    EXPECT_GE(events[i].downloaded_bytes - events[i - 1].downloaded_bytes, 65'536u);
    EXPECT_LT(events[i].downloaded_bytes - events[i - 1].downloaded_bytes, 65'536u + 65'536u);
  }
}

// A hostile server: a feed answer of a few KiB that decodes to 16 MiB, a release without end
// and one announced larger than any release may be. None of it is kept.
TEST_F(UpdaterTest, FeedAnswersAndDownloadsStopAtTheirLimits) {
  write_text(release_file("2.1.0"), "the real 2.1.0");
  Updater updater(http_, config_);
  auto offered = updater.check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_TRUE(offered && *offered);
  // gzip of 16 MiB of zeros, which is only a few KiB on the wire.
  const std::string bomb = testing::gzip_of_zeros(16 << 20);
  const std::string block(64 * 1024, 'x');
  // Requests are routed by their request line. The feed path gets the compressed answer.
  // /announced announces 314,572,800 bytes but sends only 64 KiB. Anything else gets 64 KiB chunks
  // for as long as the peer takes them.
  testing::RawHttpServer hostile([&](const std::string& head, testing::RawHttpServer::Peer& peer) {
    if (head.starts_with("GET /feed ")) {
      peer.send(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
          "Content-Length: " +
          std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
    } else if (head.starts_with("GET /announced ")) {
      peer.send("HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n" + block);
    } else {
      peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      while (peer.send(testing::RawHttpServer::chunk(block))) {
      }
    }
  });
  UpdaterConfig bombed = config_;
  bombed.endpoint = hostile.url("/feed");
  auto checked = Updater(http_, bombed).check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "the update server gave no valid answer");
  // The feed answer is held to the 1,048,576 bytes named in the client's message, even though far
  // fewer bytes crossed the wire.
  EXPECT_EQ(checked.error().message(), "answer too large: more than 1048576 bytes");

  struct Case {
    const char* path;
    std::optional<std::uint64_t> limit;  // the build's own (200 MiB) when not set
    std::string detail;
  };
  // /endless is cut at the case's 4 MiB limit. /announced fails against the build's 209,715,200
  // bytes even though only 64 KiB were sent, so the announced length alone is enough to refuse it.
  const Case cases[] = {
      {"/endless", 4 << 20, "answer too large: more than 4194304 bytes"},
      {"/announced", std::nullopt, "answer too large: more than 209715200 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UpdaterConfig limited = config_;
    if (c.limit) limited.max_download_bytes = *c.limit;
    Release release = **offered;
    release.url = hostile.url(c.path);
    auto done =
        Updater(http_, limited).download(release, dir_ / "download", {}, std::chrono::seconds(30));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "the update server gave no valid answer");
    EXPECT_EQ(done.error().message(), c.detail);
    // Each failed download removes its file.
    EXPECT_FALSE(fs::exists(dir_ / "download"));
  }
  // the feed may come compressed; a release comes as the bytes it was signed as
  const auto heads = hostile.request_heads();
  // There is one request for the feed and one for each download case. Only the feed request
  // carried Accept-Encoding.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_NE(heads[0].find("Accept-Encoding"), std::string::npos) << heads[0];
  for (std::size_t i = 1; i < heads.size(); ++i)
    EXPECT_EQ(heads[i].find("Accept-Encoding"), std::string::npos) << heads[i];
}

TEST_F(UpdaterTest, ATamperedFileOrASignatureOfAnotherVersionIsRefused) {
  write_text(release_file("2.1.0"), "the real 2.1.0");
  write_text(release_file("2.0.9"), "something else");
  Updater updater(http_, config_);
  auto offered = updater.check(std::nullopt, Updater::kCheckTimeout);
  ASSERT_TRUE(offered && *offered);

  // other bytes than the signed ones
  Release tampered = **offered;
  // The 2.0.9 file's bytes under 2.1.0's signature fail the hash check, and the file is removed.
  tampered.url = server_->base_url() + "/releases/quorvel-2.0.9-linux-x86_64.tar.gz";
  auto refused = updater.download(tampered, dir_ / "a", {}, Updater::kInstallTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the update signature is not valid");
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  // the right bytes, signed by the right key, but as release 2.0.9
  write_text(release_file("2.0.9"), "the real 2.1.0");
  util::HttpRequest request;
  // 2.0.9 now holds 2.1.0's bytes. The server's signature for 2.0.9 passes verify, so only its
  // trusted comment naming 2.0.9 is left to refuse it.
  request.url = server_->base_url() + "/releases/quorvel-2.0.9-linux-x86_64.tar.gz.minisig";
  auto minisig = http_->send(request);
  ASSERT_TRUE(minisig && minisig->status == 200);
  Release renamed = **offered;
  renamed.signature = util::base64_encode(minisig->body);
  refused = updater.download(renamed, dir_ / "b", {}, Updater::kInstallTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the update signature is not valid");
  EXPECT_EQ(refused.error().message(), "signed for another version");

  // a signature that is not Base64, and one by another key
  Release garbled = **offered;
  // %%% is not Base64, so it fails before any file is made.
  garbled.signature = "%%%";
  EXPECT_EQ(updater.download(garbled, dir_ / "c", {}, Updater::kInstallTimeout).error().display(),
            "the update signature is not valid");
  UpdaterConfig stranger = config_;
  // A fresh libsodium key pair, wrapped as a minisign public key file and Base64-encoded like the
  // build's key. Nothing was signed with it, so verify fails.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  stranger.public_key = util::base64_encode(
      "untrusted comment: another key\n" +
      util::base64_encode("Ed" + std::string(8, '\0') +
                          std::string(reinterpret_cast<const char*>(pk), sizeof pk)) +
      "\n");
  EXPECT_EQ(Updater(http_, stranger)
                .download(**offered, dir_ / "d", {}, Updater::kInstallTimeout)
                .error()
                .display(),
            "the update signature is not valid");
  // and the real one goes through
  EXPECT_TRUE(updater.download(**offered, dir_ / "e", {}, Updater::kInstallTimeout));
}

TEST_F(UpdaterTest, InstallsOverTheProgramsFolderAndStartsTheNewProgram) {
  publish_program("2.1.0");
  const fs::path app = dir_ / "app";
  fs::create_directories(app);
  fs::copy_file(UPDATE_TEST_PROGRAM, app / "quorvel");
  write_text(app / "README", "Quorvel 2.0.4\n");
  write_text(app / "notes.txt", "the user's own file\n");

  // The child downloads, verifies, replaces the folder and restarts into the new script, whose
  // output reaches the same pipe.
  auto [status, out] =
      run_and_read({(app / "quorvel").string(), "install", endpoint(), config_.public_key});
  // the new program answered, started with the same arguments
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("progress verifying"), std::string::npos) << out;
  // The program is told to prepare to quit before any file is replaced.
  EXPECT_LT(out.find("prepare_quit"), out.find("progress installing")) << out;
  EXPECT_NE(out.find("quorvel 2.1.0 install " + endpoint()), std::string::npos) << out;

  EXPECT_EQ(run_and_read({(app / "quorvel").string(), "--version"}).second,
            "quorvel 2.1.0 --version\n");
  EXPECT_EQ(read_text(app / "README"), "Quorvel 2.1.0\n");
  EXPECT_TRUE(fs::exists(app / "com.quorvel.desktop.desktop"));
  // A file that the release does not carry is left in place.
  EXPECT_EQ(read_text(app / "notes.txt"), "the user's own file\n");
  // the old program is kept until a new program of ours starts and clears it away
  EXPECT_TRUE(fs::exists(app / ".quorvel-previous.quorvel"));
  // No download or unpack entry of the updater remains.
  for (const auto& e : fs::directory_iterator(app))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvel-update-")) << e.path();
}

// The files of a release get modes of our choosing, whatever its archive says (as root, tar
// would keep set-id bits and world-writable modes); anything but plain files refuses it.
TEST_F(UpdaterTest, ReleasesInstallPlainFilesWithOurModesOnly) {
  const fs::perms loose_program = fs::perms::all | fs::perms::set_uid | fs::perms::set_gid;
  const fs::perms loose_readme = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write;
  struct Case {
    const char* name;
    Making making;
    bool installs;
  };
  // Only the loose-modes case installs. Each of the others adds one entry that is not a plain
  // file.
  const Case cases[] = {
      {"set-id and world-writable modes",
       {.program_mode = loose_program, .readme_mode = loose_readme},
       true},
      {"a folder", {.extra = [](const fs::path& f) { fs::create_directory(f / "share"); }}, false},
      {"a link",
       // to a decoy of the test's own: these tests run as root, and a fault here must not
       // reach a file of the system
       {.extra =
            [](const fs::path& f) {
              write_text(f.parent_path() / "decoy", "decoy\n");
              fs::create_symlink(f.parent_path() / "decoy", f / "passwd");
            }},
       false},
      {"a hard link",
       {.extra = [](const fs::path& f) { fs::create_hard_link(f / "README", f / "README.txt"); }},
       false},
      {"a named pipe",
       {.extra = [](const fs::path& f) { ASSERT_EQ(mkfifo((f / "pipe").c_str(), 0644), 0); }},
       false},
  };
  // Each case installs into a fresh app folder, and republishing 2.1.0 overwrites the previous
  // archive.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_program("2.1.0", c.making);
    const fs::path app = install_app("app" + std::to_string(n++));
    const auto before = snapshot(app);
    auto [status, out] =
        run_and_read({(app / "quorvel").string(), "install", endpoint(), config_.public_key});
    if (!c.installs) {
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(out.find("error: the update failed\n"), std::string::npos) << out;
      // A refused release leaves every name, mode and content in the folder as it was.
      EXPECT_EQ(snapshot(app), before);
      continue;
    }
    EXPECT_EQ(status, 0) << out;
    struct stat st {};
    ASSERT_EQ(stat((app / "quorvel").c_str(), &st), 0);
    // The program gets 0755 and the README 0644 whatever the archive recorded, with no set-id
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((app / "README").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(app / "README"), "Quorvel 2.1.0\n");
  }
}

// A release whose program dies at once: the watcher the restart left puts the old program
// back and starts it in its place; it says so, and does not take that version again.
TEST_F(UpdaterTest, AnUpdateThatDiesAtStartIsRolledBack) {
  // The new program exits 127 at once and never confirms its start.
  publish_program("2.1.0", {.script = "#!/bin/sh\nexit 127\n"});
  const fs::path app = install_app();
  const std::string original = read_text(app / "quorvel");
  auto [status, out] =
      run_and_read({(app / "quorvel").string(), "install", endpoint(), config_.public_key});
  EXPECT_EQ(status, 127) << out;  // the new program's own end
  EXPECT_NE(out.find("progress installing"), std::string::npos) << out;
  // The restored old program prints the rollback, then its install with the same arguments ends in
  // the generic failure.
  EXPECT_NE(out.find("rolled back 2.1.0\nerror: the update failed\n"), std::string::npos) << out;
  EXPECT_EQ(read_text(app / "quorvel"), original);
  EXPECT_EQ(read_text(app / "README"), "Quorvel 2.0.4\n");
  EXPECT_FALSE(fs::exists(app / "com.quorvel.desktop.desktop"));  // the release's own file
  // Of the updater's dot-files, only the rolled-back marker remains.
  std::vector<std::string> ours;
  for (const auto& e : fs::directory_iterator(app))
    if (e.path().filename().string().starts_with(".quorvel-")) ours.push_back(e.path().filename());
  EXPECT_EQ(ours, (std::vector<std::string>{".quorvel-rolled-back"}));
  // The marker is still reported at the next start, ahead of the version.
  EXPECT_EQ(run_and_read({(app / "quorvel").string(), "--version"}).second,
            "rolled back 2.1.0\nversion 2.0.4\n");
}

// A second copy started from the same program folder (with a data folder of its own) while the
// first installs an update leaves the first one's files alone.
TEST_F(UpdaterTest, AnotherStartFromTheSameFolderLeavesAnInstallAlone) {
  publish_program("2.1.0");
  const fs::path app = install_app();
  // The release download is held for 3 seconds so the install is caught mid-download.
  fault({{"route", "GET /releases/*"}, {"delayMs", 3000}});  // the download is held a while
  std::pair<int, std::string> first;
  std::thread install([&] {
    first = run_and_read({(app / "quorvel").string(), "install", endpoint(), config_.public_key});
  });
  std::optional<fs::path> download;
  // Polls up to 200 times, 20 ms apart, about 4 seconds in all, for the install's temporary entry
  // to appear.
  for (int i = 0; i < 200 && !download; ++i) {
    for (const auto& e : fs::directory_iterator(app))
      if (e.path().filename().string().starts_with(".quorvel-update-")) download = e.path();
    if (!download) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(download);
  // The second start runs the previous-update check but must not remove the entry the first
  // install owns.
  EXPECT_EQ(run_and_read({(app / "quorvel").string(), "--version"}).second, "version 2.0.4\n");
  EXPECT_TRUE(fs::exists(*download));
  install.join();
  EXPECT_EQ(first.first, 0) << first.second;
  EXPECT_NE(first.second.find("quorvel 2.1.0 install"), std::string::npos) << first.second;
}

TEST_F(UpdaterTest, AFolderTheUserCannotWriteIsLeftAlone) {
  publish_program("2.1.0");
  const fs::path app = dir_ / "app";
  fs::create_directories(app);
  fs::copy_file(UPDATE_TEST_PROGRAM, app / "quorvel");
  write_text(app / "README", "Quorvel 2.0.4\n");
  // as installed by a package manager: owned by root, not writable by the user who runs it
  std::vector<std::string> as_user;
  // As root, the program runs as uid and gid 65534 through setpriv, and dir_ is opened for others
  // to read and enter. Otherwise the app folder simply loses its write bits.
  if (geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    fs::permissions(app, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const auto before = snapshot(app);
  auto command = [&](std::string what) {
    std::vector<std::string> args = as_user;
    for (std::string a : {(app / "quorvel").string(), what, endpoint(), config_.public_key})
      args.push_back(a);
    return run_and_read(args);
  };
  // A check still finds 2.1.0; only the install refuses.
  EXPECT_EQ(command("check").second, "available 2.1.0\n");
  auto [status, out] = command("install");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "error: this installation is updated by the system's package manager\n");
  EXPECT_EQ(snapshot(app), before);
  // The owner's rights are restored so that the scratch folder can be cleared afterwards.
  fs::permissions(app, fs::perms::owner_all, fs::perm_options::add);
}

// The system's package (its file beside the program) is the package manager's to update,
// even where this user could write the folder (root, here): a check offers nothing and the
// install is refused, both without asking the feed, and nothing in the folder changes.
TEST_F(UpdaterTest, TheSystemsPackageIsLeftToThePackageManager) {
  publish_program("2.1.0");
  const fs::path app = install_app();
  write_text(app / std::string(kSystemPackageFile), "launcher=/usr/bin/quorvel\n");
  const auto before = snapshot(app);
  // The feed would answer 500 to the next ten requests, so any request to it would show as an
  // error instead of none.
  fault(
      {{"route", "GET /api/v1/desktop/update/*"}, {"status", 500}, {"count", 10}});  // never asked
  EXPECT_EQ(
      run_and_read({(app / "quorvel").string(), "check", endpoint(), config_.public_key}).second,
      "available none\n");
  auto [status, out] =
      run_and_read({(app / "quorvel").string(), "install", endpoint(), config_.public_key});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "error: this installation is updated by the system's package manager\n");
  EXPECT_EQ(snapshot(app), before);
}

// What the package's file says: its launcher when it names an absolute one, else the program.
TEST(SystemPackage, NamesTheLauncherOrTheProgram) {
  testing::TempDir dir;
  const ProgramLocation program{dir / "quorvel"};
  // Without the package file there is no package.
  EXPECT_FALSE(system_package(program).has_value());
  struct Case {
    const char* text;
    const char* launcher;
  };
  // A launcher line after a comment line is still found. An empty file or a relative launcher
  // gives the program's own executable.
  const Case cases[] = {
      {"launcher=/usr/bin/quorvel\n", "/usr/bin/quorvel"},
      {"# the package manager updates this copy\nlauncher=/usr/bin/quorvel", "/usr/bin/quorvel"},
      {"", nullptr},
      {"launcher=bin/quorvel\n", nullptr},
  };
  for (const auto& c : cases) {
    write_text(dir / std::string(kSystemPackageFile), c.text);
    auto package = system_package(program);
    ASSERT_TRUE(package.has_value()) << c.text;
    EXPECT_EQ(package->launcher, c.launcher ? fs::path(c.launcher) : program.executable) << c.text;
    EXPECT_FALSE(check_replaceable(program).has_value()) << c.text;
  }
}

TEST_F(UpdaterTest, NoUpdateAvailableLeavesTheProgramAlone) {
  const fs::path app = dir_ / "app";
  fs::create_directories(app);
  fs::copy_file(UPDATE_TEST_PROGRAM, app / "quorvel");
  // With nothing newer on offer, install exits 1 with no_update's text and changes nothing.
  const auto before = snapshot(app);
  auto [status, out] =
      run_and_read({(app / "quorvel").string(), "install", endpoint(), config_.public_key});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "error: no update available\n");
  EXPECT_EQ(snapshot(app), before);
}

}  // namespace
}  // namespace quorvel::update

namespace quorvel::update {
namespace {

// Wall-clock milliseconds since the epoch, the unit the pending file's installed_at uses here.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What earlier installs left goes only when its owner is gone, and never while another
// process holds the folder (an install from its download to its restart does).
TEST(CheckPreviousUpdate, ClearsOnlyWhatNoRunningInstallOwns) {
  testing::TempDir dir;
  // A finished child gives a pid that no longer runs, and a sleeping child gives one that does.
  auto gone = testing::ChildProcess::spawn({"true"});
  ASSERT_TRUE(gone);
  const std::string dead = std::to_string(gone->pid());
  gone->wait();
  auto running = testing::ChildProcess::spawn({"sleep", "60"});
  ASSERT_TRUE(running);
  const std::string alive = std::to_string(running->pid());
  for (const std::string& name : std::vector<std::string>{
           "quorvel", ".quorvel-previous.quorvel", ".quorvel-previous.README",
           ".quorvel-update-" + dead + ".tar.gz", ".quorvel-update-" + alive + ".tar.gz",
           ".config.previous", "README"})
    write_text(dir / name, "x");
  // Leftovers named for the dead pid and for the live pid, and one older folder that names no pid.
  fs::create_directories(dir / (".quorvel-update-" + dead + "-AbC123") / "quorvel-2.1.0");
  fs::create_directories(dir / ".quorvel-update-AbC123");  // an older install's, no owner named
  auto names = [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    return left;
  };
  const auto everything = names();
  {
    // While another descriptor holds an exclusive flock on the folder, the check removes nothing.
    const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    check_previous_update(ProgramLocation{dir / "quorvel"});
    EXPECT_EQ(names(), everything);
    close(held);
  }
  // Unlocked, the previous copies and the entries of the dead or unnamed owners go. The live
  // owner's download and names outside the updater's prefixes, such as .config.previous, stay.
  check_previous_update(ProgramLocation{dir / "quorvel"});
  EXPECT_EQ(names(),
            (std::vector<std::string>{".config.previous", ".quorvel-update-" + alive + ".tar.gz",
                                      "README", "quorvel"}));
}

// A start that finds an update unconfirmed counts itself while the update is young; once it is
// older than the limit, or has started too often, the old program is put back and starts in
// this one's place.
TEST(CheckPreviousUpdate, AnUnconfirmedUpdateIsCountedThenRolledBack) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    int starts;
    bool rolled_back;
  };
  // installed_at is wall_ms minus the case's age. One case sits a minute past kConfirmWithin, and
  // another has reached kMaxUnconfirmedStarts.
  const Case cases[] = {
      {"just installed", 0, 0, false},
      {"started once before", 5'000, 1, false},
      {"older than the limit", kConfirmWithin.count() + 60'000, 0, true},
      {"a restart loop", 5'000, kMaxUnconfirmedStarts, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // the new program is ours; the old one answers who it is
    fs::copy_file(UPDATE_TEST_PROGRAM, dir / "quorvel");
    write_text(dir / ".quorvel-previous.quorvel", "#!/bin/sh\necho \"previous $*\"\n",
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_text(dir / "README", "new");
    write_text(dir / ".quorvel-previous.README", "old");
    write_text(dir / "added.txt", "a file the update brought");
    // The pending file records the version, the install time, the starts so far, and the files the
    // update added.
    write_text(dir / ".quorvel-pending-update",
               "version=2.1.0\ninstalled_at=" + std::to_string(wall_ms() - c.age_ms) +
                   "\nstarts=" + std::to_string(c.starts) + "\nadded=added.txt\n");
    // --version runs the start check but confirms nothing.
    auto [status, out] = run_and_read({(dir / "quorvel").string(), "--version"});
    EXPECT_EQ(status, 0);
    if (c.rolled_back) {
      // The old program ran in the new one's place with the same arguments.
      EXPECT_EQ(out, "previous --version\n");
      EXPECT_EQ(read_text(dir / "README"), "old");
      EXPECT_FALSE(fs::exists(dir / "added.txt"));
      EXPECT_FALSE(fs::exists(dir / ".quorvel-pending-update"));
      EXPECT_FALSE(fs::exists(dir / ".quorvel-previous.README"));
      EXPECT_EQ(read_text(dir / ".quorvel-rolled-back"), "version=2.1.0\n");
      continue;
    }
    EXPECT_EQ(out, "version 2.0.4\n");
    // This start was counted, so starts went up by one.
    EXPECT_NE(read_text(dir / ".quorvel-pending-update")
                  .find("\nstarts=" + std::to_string(c.starts + 1) + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dir / ".quorvel-previous.quorvel"));
    // set-up done: the update is kept, the old files go
    EXPECT_EQ(run_and_read({(dir / "quorvel").string(), "confirm"}).second, "confirmed\n");
    EXPECT_FALSE(fs::exists(dir / ".quorvel-pending-update"));
    EXPECT_FALSE(fs::exists(dir / ".quorvel-previous.quorvel"));
    EXPECT_FALSE(fs::exists(dir / ".quorvel-previous.README"));
    EXPECT_EQ(read_text(dir / "README"), "new");
    EXPECT_TRUE(fs::exists(dir / "added.txt"));
  }
}

}  // namespace
}  // namespace quorvel::update
