/*
 * Checks a URL text against the opening rules and hands only its normalised form to an opener.
 * check_external_url runs its checks in a fixed order, so the first one that fails names the
 * reason. open_external wraps that reason as NotAllowed, or otherwise returns the opener's own
 * answer. SystemUrlOpener turns a system error into OpenFailed that carries only the error's kind.
 */
#include "state/external.hpp"

#include <algorithm>

#include "diag/logger.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quorvel::state {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::external"};

bool has_unexpected_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    // decode_scalar returns the byte length of the code point, so a multi-byte character such as a
    // no-break space is judged whole.
    i += util::decode_scalar(text, i, cp);
    if (util::is_white_space(cp) || util::is_control(cp) || cp == U'\\') return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string_view> check_external_url(std::string_view text,
                                                                bool development) {
  // Counts characters, not bytes; exactly kMaxExternalUrlChars characters still pass.
  const auto length = util::char_count(text);
  if (length == 0 || length > kMaxExternalUrlChars) return std::unexpected("empty or too long");
  if (has_unexpected_characters(text)) return std::unexpected("unexpected characters");
  auto url = util::parse_url(text);
  if (!url) return std::unexpected("not a URL");
  if (!url->username.empty() || !url->password.empty()) return std::unexpected("user info");
  if (!url->host || url->host->empty()) return std::unexpected("host");
  if (url->scheme == "http") {
    // The host is compared as text, so in development only the name localhost passes, not
    // 127.0.0.1.
    if (!(development && *url->host == "localhost")) return std::unexpected("https only");
  } else if (url->scheme == "https") {
    if (url->port) return std::unexpected("port");
    if (std::find(kAllowedHosts.begin(), kAllowedHosts.end(), *url->host) == kAllowedHosts.end())
      return std::unexpected("host");
  } else {
    return std::unexpected("scheme");
  }
  return url->href();
}

ExternalResult<void> open_external(std::string_view text, bool development, UrlOpener& opener) {
  auto url = check_external_url(text, development);
  if (!url)
    return std::unexpected(
        ExternalError(ExternalError::Kind::NotAllowed, std::string(url.error())));
  return opener.open(*url);
}

ExternalResult<void> SystemUrlOpener::open(const std::string& url) {
  if (auto ec = opener_.open(url)) {
    auto kind = util::io_error_kind(ec);
    // Only the kind is logged, never the URL.
    kLog.warn("could not open the browser", {{"kind", kind}});
    return std::unexpected(ExternalError(ExternalError::Kind::OpenFailed, std::move(kind)));
  }
  return {};
}

}  // namespace quorvel::state
