#pragma once
// The updater: asks the update feed for a newer release, downloads it with progress, and
// checks its minisign signature against the release key of the build. Free of any window
// toolkit, so the headless bridge and the tests use it as the windowed program does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/records.hpp"
#include "update/update_error.hpp"
#include "util/http.hpp"
#include "util/secret.hpp"

namespace quorvel::update {

struct UpdaterConfig {
  // The configured feed, with the placeholders {{target}}, {{arch}}, {{current_version}}.
  std::string endpoint;
  // The release key: a minisign public key file as Base64 text.
  std::string public_key;
  // A release whose signature does not name its version is refused.
  bool require_signed_version = true;
  std::string target = "linux";
  std::string arch;  // the toolchain's name of the processor: "x86_64"
  std::string current_version;
  // Plain HTTP to this machine for the feed and the download (development builds, for the
  // local development server); otherwise HTTPS only.
  bool allow_local_http = false;
  // The most a download may be, whatever the server announces.
  std::uint64_t max_download_bytes = 200ull << 20;
};

// The signed-in user's API base and token, read when a check or an install starts.
struct FeedAuth {
  std::string api_base_url;
  Secret access_token;
};

// Where the feed is asked, and whether the token goes with it.
struct FeedEndpoint {
  std::string url;
  std::optional<Secret> bearer;
};
// The API of an HTTPS sign-in, else the configured production feed without a token.
UpdateResult<FeedEndpoint> feed_endpoint(const UpdaterConfig& config,
                                         const std::optional<FeedAuth>& auth);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // the feed's pub_date when it is text
  std::string url;
  std::string signature;  // as the feed gives it: the Base64 of a .minisig file
  // The token goes with the download only to the feed's own origin.
  std::optional<Secret> download_bearer;
};

// The feed's answer (a 2xx body) read into the release on offer, or nullopt when the feed
// offers nothing newer than the running version. `endpoint` is where the feed was asked: the
// token goes with the download only to its origin.
[[nodiscard]] UpdateResult<std::optional<Release>> release_from_feed(const UpdaterConfig& config,
                                                                     const FeedEndpoint& endpoint,
                                                                     std::string_view body);

// When a progress event is due while bytes arrive: for the first chunk, then whenever the
// bytes since the last event reach the step, and when the download is complete.
class ProgressSteps {
 public:
  explicit ProgressSteps(std::optional<std::uint64_t> total);
  // Adds a chunk; true when an event is due now.
  bool add(std::uint64_t bytes);
  std::uint64_t step() const { return step_; }
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t step_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> last_event_at_;
};

using ProgressSink = std::function<void(const UpdateProgress&)>;

class Updater {
 public:
  static constexpr std::chrono::seconds kCheckTimeout{30};
  static constexpr std::chrono::seconds kInstallTimeout{1800};

  Updater(std::shared_ptr<util::HttpClient> http, UpdaterConfig config);
  const UpdaterConfig& config() const { return config_; }

  // A newer release on offer, or nullopt.
  [[nodiscard]] UpdateResult<std::optional<Release>> check(const std::optional<FeedAuth>& auth,
                                                           std::chrono::seconds timeout);

  // Downloads the release into `file` (created; removed again on failure), emitting
  // "downloading" progress, then "verifying", and checks the signature.
  [[nodiscard]] UpdateResult<void> download(const Release& release,
                                            const std::filesystem::path& file,
                                            const ProgressSink& progress,
                                            std::chrono::seconds timeout);

 private:
  std::shared_ptr<util::HttpClient> http_;
  UpdaterConfig config_;
};

}  // namespace quorvel::update
