#pragma once
// The program's one HTTP client, on libcurl. Every caller that talks HTTP (the uploader, the
// connectivity monitor, the updater, the diagnostics sender) shares one client: one
// connection pool, one DNS and TLS-session cache, the same user agent and trust settings.
//
// Redirects are never followed (a 3xx is handed back like any other answer), only http and
// https are spoken, HTTP/2 is used when the server offers it, and the system's trust store
// decides whom to trust. Safe to use from several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/secret.hpp"

namespace quorvel::util {

class HttpError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,   // the request's time limit (or the connect limit) fired
    Connect,   // no connection could be made (refused, unreachable, name not found)
    Network,   // every other transport failure (TLS, reset, malformed answer...)
    Setup,     // the client or the request could not be built
    TooLarge,  // the answer went over the request's byte limit
  };

  HttpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "timeout", "connect", "network", "setup", "too_large" (log fields).
  std::string_view code() const;
  // "request timed out: ...", "could not connect: ...", "network error: ...", ...
  std::string display() const;

 private:
  Kind kind_;
  std::string message_;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// What an answer may be unless a request says otherwise: API, feed and health answers are
// small JSON documents.
inline constexpr std::uint64_t kDefaultMaxAnswerBytes = 1 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers{};
  // Sent as "Authorization: Bearer <token>"; kept out of every log line and error text.
  std::optional<Secret> bearer{};
  // The body, borrowed: the caller keeps it alive for the call. Without a body, POST and PUT
  // send an empty one.
  std::optional<std::string_view> body{};
  std::chrono::milliseconds timeout{30'000};
  // The most the answer's body may be, counted as it arrives and after any content decoding
  // (the announced length is checked first). Going over ends the request with TooLarge.
  std::uint64_t max_body_bytes = kDefaultMaxAnswerBytes;
  // Offer compressed answers; a download asks for the bytes as they are.
  bool accept_encoding = true;
  // When set, a 2xx answer's body is handed over chunk by chunk as it arrives instead of being
  // kept in the response (downloads of any size). `total` is the length the server announced,
  // if any. Returning false stops the transfer: the send fails with a Network error.
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_body{};
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers{};  // of the final answer, in arrival order
  std::string body{};
  // The first header of that name (any letter case), its value trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds max_idle{90};  // a pooled connection idle longer is not reused
  // PEM certificates trusted in addition to the system's store. Set in code by tests that talk
  // to a local TLS server; there is deliberately no environment switch for it.
  std::optional<std::string> extra_trust_pem{};
};

template <class T>
using HttpResult = util::Result<T, HttpError>;

class HttpClient {
 public:
  [[nodiscard]] static HttpResult<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Any HTTP status is a response; only
  // transport failures are errors.
  [[nodiscard]] HttpResult<HttpResponse> send(const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Share;
  struct Easy;
  explicit HttpClient(HttpClientOptions options);
  std::unique_ptr<Easy> take_handle();
  void give_back(std::unique_ptr<Easy> easy);

  HttpClientOptions options_;
  std::unique_ptr<Share> share_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Easy>> idle_;  // easy handles between requests
};

}  // namespace quorvel::util
