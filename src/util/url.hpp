#pragma once
// URL parsing and serialisation after the WHATWG URL rules, for the URLs the program meets:
// the special schemes http, https, ws, wss and ftp (lower-cased hosts, default ports removed,
// dot segments resolved, percent-encoding) and non-special schemes such as mailto (opaque
// hosts and paths). Relative references resolve against a base.
//
// Deliberate limits: "file" URLs are refused, and so is a host that is not ASCII after
// percent-decoding (international domain names need the IDNA tables, which the program has
// no use for; an allow-list compares plain ASCII hosts).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

struct UrlError {
  std::string message;  // "invalid scheme", "invalid host", ...
};

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised: domain, dotted IPv4, "[IPv6]" or opaque host
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool has_opaque_path = false;       // "mailto:x@y": the path is one opaque text
  std::string opaque_path;
  std::vector<std::string> path;        // segments of a hierarchical path
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The standard text form ("href").
  std::string href() const;
  // "/a/b", or the opaque path.
  std::string pathname() const;
  // host plus ":port" when there is a port; empty without a host.
  std::string host_and_port() const;
  // "https://example.com:8443" for http(s), ws(s) and ftp; "null" for every other scheme.
  std::string origin() const;
  bool operator==(const Url&) const = default;
};

// Parses `input` (absolute, or relative to `base`).
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace quorvel::util
