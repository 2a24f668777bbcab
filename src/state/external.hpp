#pragma once
// External links: the interface asks the core to open a page in the default browser, and
// the core does so only for https pages of the product's own web hosts.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/kind_error.hpp"
#include "state/xdg_opener.hpp"

namespace quorvel::state {

// The product's web hosts, the only ones open_external will hand to the browser: the public
// site and its www, web application, staging site and staging web application hosts.
inline constexpr std::array<std::string_view, 5> kAllowedHosts = {
    "quorvel.com",         "www.quorvel.com",         "app.quorvel.com",
    "staging.quorvel.com", "staging-app.quorvel.com",
};
inline constexpr std::size_t kMaxExternalUrlChars = 2048;

// Why a page was not opened: the kind and the underlying text.
enum class ExternalErrorKind : std::uint8_t {
  NotAllowed,  // the URL may not be opened; the message is the reason
  OpenFailed,  // the browser could not be started; the message is the system's kind
};

class ExternalError : public KindError<ExternalError, ExternalErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::NotAllowed, "not_allowed", "URL not allowed: {}", ErrorCode::UrlNotAllowed},
      {Kind::OpenFailed, "open_failed", "could not open the default browser", ErrorCode::Internal},
  };
  using KindError::KindError;
};

template <class T>
using ExternalResult = util::Result<T, ExternalError>;

// Opens an allowed URL in the default browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual ExternalResult<void> open(const std::string& url) = 0;
};

// The URL opener on the system opener.
class SystemUrlOpener final : public UrlOpener {
 public:
  explicit SystemUrlOpener(SystemOpener opener = SystemOpener()) : opener_(std::move(opener)) {}
  ExternalResult<void> open(const std::string& url) override;

 private:
  SystemOpener opener_;
};

// The URL's standard text form when it may be opened; otherwise the reason it may not
// ("empty or too long", "unexpected characters", "not a URL", "user info", "host",
// "https only", "port", "scheme").
std::expected<std::string, std::string_view> check_external_url(std::string_view text,
                                                                bool development);

// NotAllowed with the reason, or the opener's answer.
ExternalResult<void> open_external(std::string_view text, bool development, UrlOpener& opener);

}  // namespace quorvel::state
