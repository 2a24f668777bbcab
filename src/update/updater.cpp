/*
 * Turns the configuration and an optional sign-in into a feed URL, asks the feed, and reads its
 * JSON answer into a Release. It then downloads that release into a new file and checks its
 * minisign signature against the build's release key. feed_endpoint decides whether a token goes
 * to the feed, and release_from_feed passes the token on to the download only for the feed's own
 * origin. Updater holds the HTTP client and the configuration that check and download share, and
 * ProgressSteps paces the progress callbacks while bytes arrive.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "diag/logger.hpp"
#include "update/minisign.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quorvel::update {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::shell::updater"};
// The path appended to a signed-in user's API base. Its placeholders are filled like those of the
// configured feed.
constexpr std::string_view kApiFeedPath = "/desktop/update/{{target}}/{{arch}}/{{current_version}}";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. For example, replacing {{arch}} with x{{arch}} yields one x{{arch}} rather
  // than looping.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A token that would break the header line (or smuggle another) is never sent.
bool header_safe(std::string_view value) {
  // Only bytes from space to tilde pass. A CR or LF fails, and so does any byte of 0x7f or above,
  // so a non-ASCII token is refused as well.
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// HTTPS; plain HTTP only to this machine, and only where development builds allow it.
bool transport_allowed(const util::Url& url, bool local_http) {
  // A URL without a host, such as a file URL, is refused whatever its scheme.
  if (!url.host || url.host->empty()) return false;
  if (url.scheme == "https") return true;
  // The three host spellings are compared literally, and any port on them is accepted.
  return url.scheme == "http" && local_http &&
         (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
}

bool same_origin(const util::Url& a, const util::Url& b) {
  // Scheme, host and port must all match, so the same host on another port or scheme gets no
  // token.
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// An absent key and a non-string value both give nullopt, so a numeric version or pub_date counts
// as missing.
std::optional<std::string> text_or_null(const json::Json& feed, const char* key) {
  auto it = feed.find(key);
  if (it == feed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

UpdateResult<FeedEndpoint> feed_endpoint(const UpdaterConfig& config,
                                         const std::optional<FeedAuth>& auth) {
  FeedEndpoint endpoint;
  std::string base;
  if (auth) {
    base = std::string(util::trim(auth->api_base_url));
    while (base.ends_with('/')) base.pop_back();
  }
  if (base.starts_with("https://") && base.size() > 8) {
    endpoint.url = base + std::string(kApiFeedPath);
    // The token is checked before it is attached, so an unsafe token fails the whole call instead
    // of falling back to the anonymous feed.
    if (!header_safe(auth->access_token.expose()))
      return std::unexpected(UpdateError(UpdateError::Kind::TokenNotSent));
    endpoint.bearer = auth->access_token;
  } else {
    endpoint.url = config.endpoint;
  }
  // The placeholders are filled on both paths. With linux, x86_64 and 2.0.4, the API path becomes
  // /desktop/update/linux/x86_64/2.0.4.
  replace_all(endpoint.url, "{{target}}", config.target);
  replace_all(endpoint.url, "{{arch}}", config.arch);
  replace_all(endpoint.url, "{{current_version}}", config.current_version);
  auto parsed = util::parse_url(endpoint.url);
  // An empty, unparsable, hostless or disallowed URL all give NotConfigured. This includes a
  // plain-HTTP feed in a build without allow_local_http.
  if (endpoint.url.empty() || !parsed || !transport_allowed(*parsed, config.allow_local_http))
    return std::unexpected(UpdateError(UpdateError::Kind::NotConfigured));
  endpoint.url = parsed->href();
  return endpoint;
}

// The step is 1 % of a known total, but at least 65,536 bytes. An unknown total gets 1 MiB. A
// total of 20,000,000 gives 200,000; a total of 3,000,000 gives 30,000, which is raised to 65,536.
ProgressSteps::ProgressSteps(std::optional<std::uint64_t> total)
    : total_(total), step_(total ? std::max<std::uint64_t>(65'536, *total / 100) : 1'048'576) {}

bool ProgressSteps::add(std::uint64_t bytes) {
  downloaded_ += bytes;
  // The first chunk is always due, because no event has been recorded yet. With 16,384-byte chunks
  // and a step of 65,536, events fall at 16,384, then 81,920, then 147,456. downloaded_ only
  // grows, so the subtraction cannot wrap.
  const bool due = !last_event_at_ || downloaded_ - *last_event_at_ >= step_ ||
                   (total_ && downloaded_ >= *total_);
  if (due) last_event_at_ = downloaded_;
  return due;
}

UpdateResult<std::optional<Release>> release_from_feed(const UpdaterConfig& config,
                                                       const FeedEndpoint& endpoint,
                                                       std::string_view body) {
  // Parsing without exceptions marks non-JSON input, such as an HTML error page, as discarded.
  const auto feed = json::Json::parse(body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object())
    return std::unexpected(UpdateError(UpdateError::Kind::InvalidAnswer, "not a JSON object"));
  auto version_text = text_or_null(feed, "version");
  auto offered = version_text ? util::parse_version(*version_text) : std::nullopt;
  auto running = util::parse_version(config.current_version);
  if (!offered || !running)
    return std::unexpected(UpdateError(UpdateError::Kind::InvalidAnswer, "no valid version"));
  // An equal or older offer, such as 2.0.4-rc.1 against a running 2.0.4, is not an error but
  // simply no update.
  if (util::compare(*offered, *running) <= 0) return std::nullopt;

  const json::Json* entry = &feed;
  // Without a platforms object, the feed itself is the entry (the flat form). With one, only the
  // key target-arch, such as linux-x86_64, counts.
  if (auto platforms = feed.find("platforms"); platforms != feed.end() && platforms->is_object()) {
    auto it = platforms->find(config.target + "-" + config.arch);
    if (it == platforms->end()) return std::unexpected(UpdateError(UpdateError::Kind::NoPlatform));
    entry = &*it;
  }
  if (!entry->is_object())
    return std::unexpected(UpdateError(UpdateError::Kind::InvalidAnswer, "no release"));
  auto url = text_or_null(*entry, "url");
  auto signature = text_or_null(*entry, "signature");
  if (!url || !signature)
    return std::unexpected(UpdateError(UpdateError::Kind::InvalidAnswer, "no release"));

  Release release;
  // The version keeps the feed's own text, such as v2.1. download later compares it, as written,
  // with the signed version.
  release.version = *version_text;
  release.notes = text_or_null(feed, "notes");
  release.published_at = text_or_null(feed, "pub_date");
  release.signature = *signature;
  auto download = util::parse_url(*url);
  auto feed_url = util::parse_url(endpoint.url);
  // The download URL obeys the same transport rule as the feed, so a file URL or plain HTTP to
  // another host gives InvalidAnswer.
  if (!download || !transport_allowed(*download, config.allow_local_http))
    return std::unexpected(UpdateError(UpdateError::Kind::InvalidAnswer, "no valid download URL"));
  release.url = download->href();
  if (feed_url && same_origin(*download, *feed_url)) {
    release.download_bearer = endpoint.bearer;
  } else if (endpoint.bearer) {
    kLog.debug("the access token is not sent to the update download host");
  }
  return release;
}

Updater::Updater(std::shared_ptr<util::HttpClient> http, UpdaterConfig config)
    : http_(std::move(http)), config_(std::move(config)) {}

UpdateResult<std::optional<Release>> Updater::check(const std::optional<FeedAuth>& auth,
                                                    std::chrono::seconds timeout) {
  auto endpoint = QUORVEL_TRY(feed_endpoint(config_, auth));
  util::HttpRequest request;
  request.url = endpoint.url;
  request.headers.push_back({"Accept", "application/json"});
  request.bearer = endpoint.bearer;
  request.timeout = timeout;
  auto answer = http_->send(request);
  // A too-large answer means the server gave no valid answer, not that it was unreachable. The
  // client's detail becomes the message.
  if (!answer && answer.error().kind() == util::HttpError::Kind::TooLarge)
    return std::unexpected(UpdateError(UpdateError::Kind::InvalidAnswer, answer.error().display()));
  if (!answer)
    return std::unexpected(UpdateError(UpdateError::Kind::Unreachable, answer.error().display()));
  // 204 means nothing is on offer, the same as an older version in a body.
  if (answer->status == 204) return std::nullopt;
  if (answer->status < 200 || answer->status >= 300)
    return std::unexpected(
        UpdateError(UpdateError::Kind::Unreachable, "HTTP " + std::to_string(answer->status)));

  return release_from_feed(config_, endpoint, answer->body);
}

UpdateResult<void> Updater::download(const Release& release, const std::filesystem::path& file,
                                     const ProgressSink& progress, std::chrono::seconds timeout) {
  // The key and the signature are read before the file is created, so a bad key or a bad signature
  // leaves nothing on disk.
  auto key = parse_public_key(config_.public_key);
  if (!key) return std::unexpected(UpdateError(UpdateError::Kind::NotConfigured, "no release key"));
  // The signature must be Base64 of UTF-8 text. Something like %%% fails here with BadSignature.
  auto signature_text = util::base64_decode(release.signature);
  auto signature = signature_text && util::is_valid_utf8(*signature_text)
                       ? parse_signature(*signature_text)
                       : std::nullopt;
  if (!signature)
    return std::unexpected(UpdateError(UpdateError::Kind::BadSignature, "unreadable signature"));

  // O_EXCL turns an existing file at this path into a Write error instead of overwriting it. Mode
  // 0600 limits the unverified bytes to the owner.
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(UpdateError(UpdateError::Kind::Write, file.string()));
  // Every failure from here on closes the descriptor and then removes the partial file.
  auto fail = [&](UpdateError error) -> UpdateResult<void> {
    fd.reset();
    ::unlink(file.c_str());
    return std::unexpected(std::move(error));
  };

  FileHasher hasher;
  std::optional<ProgressSteps> steps;
  std::optional<std::uint64_t> total;
  bool write_failed = false;
  util::HttpRequest request;
  request.url = release.url;
  request.bearer = release.download_bearer;
  request.timeout = timeout;
  // The release as the server has it (no content encoding: the signature is over these
  // bytes), no larger than it announced and never above the limit.
  request.accept_encoding = false;
  request.max_body_bytes = config_.max_download_bytes;
  bool over_announced = false;
  request.on_body = [&](std::string_view chunk, std::optional<std::uint64_t> length) {
    // The first chunk fixes the announced length for the whole transfer and sizes the progress
    // steps.
    if (!steps) {
      total = length;
      steps.emplace(length);
    }
    if (total && steps->downloaded() + chunk.size() > *total) {
      over_announced = true;
      return false;
    }
    // A result from write_all that tests true counts as a failed write.
    if (util::write_all(fd.get(), chunk)) {
      write_failed = true;
      return false;
    }
    // Only bytes that reached the file are hashed, so the hash covers exactly the file's content.
    hasher.update(chunk);
    if (steps->add(chunk.size()) && progress)
      progress(UpdateProgress{steps->downloaded(), total, UpdatePhase::Downloading});
    return true;
  };
  auto answer = http_->send(request);
  // The flags set in the callback are checked before the send's own result, so the recorded reason
  // decides the error kind.
  if (write_failed) return fail(UpdateError(UpdateError::Kind::Write, file.string()));
  if (over_announced)
    return fail(UpdateError(UpdateError::Kind::InvalidAnswer, "more bytes than announced"));
  if (!answer && answer.error().kind() == util::HttpError::Kind::TooLarge)
    return fail(UpdateError(UpdateError::Kind::InvalidAnswer, answer.error().display()));
  if (!answer) return fail(UpdateError(UpdateError::Kind::Unreachable, answer.error().display()));
  if (answer->status < 200 || answer->status >= 300)
    return fail(
        UpdateError(UpdateError::Kind::Unreachable, "HTTP " + std::to_string(answer->status)));
  // The file is flushed before verification, so success is never reported for bytes that failed to
  // reach the disk.
  if (util::full_flush(fd.get())) return fail(UpdateError(UpdateError::Kind::Write, file.string()));

  // If no chunk arrived, steps is unset and the verifying event reports 0 bytes.
  if (progress)
    progress(UpdateProgress{steps ? steps->downloaded() : 0, total, UpdatePhase::Verifying});
  if (!verify(*key, *signature, hasher.finish()))
    return fail(UpdateError(UpdateError::Kind::BadSignature, "signature does not match"));
  // The trusted comment must name exactly release.version, so a valid signature made for 2.0.9
  // cannot stand for 2.1.0.
  if (config_.require_signed_version &&
      signed_version(signature->trusted_comment) != release.version)
    return fail(UpdateError(UpdateError::Kind::BadSignature, "signed for another version"));
  return {};
}

}  // namespace quorvel::update
