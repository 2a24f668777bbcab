#include "util/http.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>

namespace quorvel::util {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// libcurl's global set-up must happen once before any handle exists.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A curl_slist that forgets its contents on the way out: one of its lines may carry a token.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* item = list; item; item = item->next)
      if (item->data) sodium_memzero(item->data, std::char_traits<char>::length(item->data));
    curl_slist_free_all(list);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The answer's header lines may be this long in all (libcurl bounds each line, not their sum).
constexpr std::uint64_t kMaxHeaderBytes = 256 * 1024;

struct Collected {
  HttpResponse response;
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  std::uint64_t body_bytes = 0;
  std::uint64_t header_bytes = 0;
  std::optional<std::uint64_t> over_limit;  // the limit an answer went over
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  bool streamed = false;
  if (c->request->on_body) {
    long status = 0;
    curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status);
    streamed = status >= 200 && status < 300;
  }
  // Decoded bytes count: a small compressed answer may stand for a great many. A body kept in
  // memory is held to an answer's size even when a streamed one may be larger (the error
  // page of a download).
  c->body_bytes += n;
  const std::uint64_t limit = streamed || !c->request->on_body
                                  ? c->request->max_body_bytes
                                  : std::min(c->request->max_body_bytes, kDefaultMaxAnswerBytes);
  if (c->body_bytes > limit) {
    c->over_limit = limit;
    return 0;  // any count other than the one given stops the transfer
  }
  if (streamed) {
    curl_off_t length = -1;
    curl_easy_getinfo(c->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    return c->request->on_body(std::string_view(data, n), total) ? n : 0;
  }
  c->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->header_bytes += size * count;
  if (c->header_bytes > kMaxHeaderBytes) {
    c->over_limit = kMaxHeaderBytes;
    return 0;
  }
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or an interim answer): only the last counts.
    c->response.headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    c->response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return size * count;
}

// Adds the test's extra certificates to the store of every new TLS context.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::Kind::TooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
      return HttpError::Kind::Setup;
    default:
      return HttpError::Kind::Network;
  }
}

}  // namespace

std::string_view HttpError::code() const {
  switch (kind_) {
    case Kind::Timeout:
      return "timeout";
    case Kind::Connect:
      return "connect";
    case Kind::Network:
      return "network";
    case Kind::TooLarge:
      return "too_large";
    case Kind::Setup:
      break;
  }
  return "setup";
}

std::string HttpError::display() const {
  std::string head;
  switch (kind_) {
    case Kind::Timeout:
      head = "request timed out";
      break;
    case Kind::Connect:
      head = "could not connect";
      break;
    case Kind::Network:
      head = "network error";
      break;
    case Kind::Setup:
      head = "HTTP client error";
      break;
    case Kind::TooLarge:
      head = "answer too large";
      break;
  }
  return message_.empty() ? head : head + ": " + message_;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// The shared connection cache, DNS cache and TLS sessions, with the locks libcurl asks for.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
  ~Share() {
    if (handle) curl_share_cleanup(handle);
  }
};

struct HttpClient::Easy {
  CURL* handle = nullptr;
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  // the easy handles go before the share they use
  idle_.clear();
  share_.reset();
}

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (!global_init())
    return std::unexpected(HttpError(HttpError::Kind::Setup, "libcurl did not initialise"));
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  auto share = std::make_unique<Share>();
  share->handle = curl_share_init();
  if (!share->handle) return std::unexpected(HttpError(HttpError::Kind::Setup, "no curl share"));
  bool ok =
      curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
      curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
      curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK &&
      curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok)
    return std::unexpected(
        HttpError(HttpError::Kind::Setup, "the connection pool could not be set up"));
  client->share_ = std::move(share);
  return client;
}

std::unique_ptr<HttpClient::Easy> HttpClient::take_handle() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      auto easy = std::move(idle_.back());
      idle_.pop_back();
      curl_easy_reset(easy->handle);
      return easy;
    }
  }
  auto easy = std::make_unique<Easy>();
  easy->handle = curl_easy_init();
  if (!easy->handle) return nullptr;
  return easy;
}

void HttpClient::give_back(std::unique_ptr<Easy> easy) {
  std::lock_guard lock(pool_mutex_);
  idle_.push_back(std::move(easy));
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  auto easy = take_handle();
  if (!easy) return std::unexpected(HttpError(HttpError::Kind::Setup, "no curl handle"));
  CURL* h = easy->handle;
  Collected collected;
  collected.handle = h;
  collected.request = &request;
  HeaderList headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  const bool has_body_method = request.method == "POST" || request.method == "PUT" ||
                               request.method == "PATCH" || request.body.has_value();
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (iequals(header.name, "Content-Type")) has_content_type = true;
    if (!headers.add(header.name + ": " + header.value))
      return std::unexpected(HttpError(HttpError::Kind::Setup, "out of memory"));
  }
  if (request.bearer && !headers.add("Authorization: Bearer " + request.bearer->expose()))
    return std::unexpected(HttpError(HttpError::Kind::Setup, "out of memory"));
  // libcurl would add a form content type and an Expect: 100-continue round trip of its own
  if (has_body_method && !has_content_type) headers.add("Content-Type:");
  headers.add("Expect:");

  const long connect_ms = static_cast<long>(options_.connect_timeout.count());
  const long total_ms = static_cast<long>(request.timeout.count());
  const std::string_view body = request.body.value_or(std::string_view{});

  bool ok = curl_easy_setopt(h, CURLOPT_SHARE, share_->handle) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str()) == CURLE_OK;
  ok = ok &&
       curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(connect_ms, total_ms)) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                              static_cast<long>(options_.max_idle.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // Answers are asked for plain: the API's are a few hundred bytes, which a server compresses
  // at more cost than the wire saves (brotli made the development server spend most of its time
  // there). A compressed answer sent anyway is still decoded (and its decoded bytes counted
  // against the limit). Downloads (no decoding) take the bytes as they are: null asks for none.
  ok = ok && curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING,
                              request.accept_encoding ? "identity" : nullptr) == CURLE_OK;
  // an announced length above the limit ends the request before any of the body is read
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(std::min<std::uint64_t>(
                                  request.max_body_bytes, INT64_MAX))) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected) == CURLE_OK;
  if (options_.extra_trust_pem) {
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*options_.extra_trust_pem) == CURLE_OK;
    // the cached system store must not collect the test's anchors
    ok = ok && curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK;
  }
  if (request.method == "GET") {
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (request.method == "HEAD") {
    ok = ok && curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  }
  if (has_body_method) {
    ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  }
  if (!ok)
    return std::unexpected(HttpError(HttpError::Kind::Setup, "the request could not be set up"));

  const CURLcode rc = curl_easy_perform(h);
  // the handle no longer points at anything of this call
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_FILESIZE_EXCEEDED) collected.over_limit = request.max_body_bytes;
  if (collected.over_limit) {
    give_back(std::move(easy));  // libcurl closes a connection left mid-answer
    return std::unexpected(
        HttpError(HttpError::Kind::TooLarge,
                  "more than " + std::to_string(*collected.over_limit) + " bytes"));
  }
  if (rc != CURLE_OK) {
    std::string message = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
    give_back(std::move(easy));
    return std::unexpected(HttpError(kind_of(rc), std::move(message)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  collected.response.status = status;
  give_back(std::move(easy));
  return std::move(collected.response);
}

}  // namespace quorvel::util
