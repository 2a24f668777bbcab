// The update feed's answer, read as the updater reads it, then its signature text as the
// download reads it and checked against a test key. A release on offer is newer than the
// running version, has an https download URL (a release build's config) that parses back to
// itself, and carries the token only to the feed's own origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/minisign_vector.hpp"
#include "support/quiet.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"
#include "util/base64.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace {

namespace update = quorvel::update;
namespace util = quorvel::util;

update::UpdaterConfig config() {
  update::UpdaterConfig c;
  c.target = "linux";
  c.arch = "x86_64";
  c.current_version = "2.0.4";
  return c;
}

const update::FeedEndpoint kSignedIn{
    "https://app.quorvel.test/api/v1/desktop/update/linux/x86_64/2.0.4",
    quorvel::Secret("fuzz-token")};
const update::FeedEndpoint kProduction{"https://updates.quorvel.test/linux/x86_64/2.0.4",
                                       std::nullopt};

void check_release(const update::Release& release, const update::FeedEndpoint& endpoint) {
  auto offered = util::parse_version(release.version);
  auto running = util::parse_version(config().current_version);
  if (!offered || !running || util::compare(*offered, *running) <= 0) std::abort();
  auto url = util::parse_url(release.url);
  if (!url || url->href() != release.url || url->scheme != "https") std::abort();
  if (release.download_bearer) {
    auto feed = util::parse_url(endpoint.url);
    if (!endpoint.bearer || !feed || url->scheme != feed->scheme || url->host != feed->host ||
        url->port != feed->port)
      std::abort();
  }

  // the signature as the download reads it
  auto text = util::base64_decode(release.signature);
  if (!text || !util::is_valid_utf8(*text)) return;
  auto signature = update::parse_signature(*text);
  if (!signature) return;
  (void)update::signed_version(signature->trusted_comment);
  static const auto key = update::parse_public_key(quorvel::fuzz::kTestPublicKey);
  if (!key) std::abort();
  update::FileHasher hasher;
  hasher.update(quorvel::fuzz::kTestFile);
  (void)update::verify(*key, *signature, hasher.finish());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto* endpoint : {&kSignedIn, &kProduction}) {
    auto offered = update::release_from_feed(config(), *endpoint, body);
    if (!offered) {
      if (offered.error().message().empty()) std::abort();
      continue;
    }
    if (*offered) check_release(**offered, *endpoint);
  }
  return 0;
}
