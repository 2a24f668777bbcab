#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace devserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::filesystem::path data_dir;
  std::optional<std::string> seed;  // "demo"
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::filesystem::path> releases_dir;     // default: DATA/releases
  std::optional<std::filesystem::path> update_key_file;  // default: DATA/update-signing.key
  int64_t access_token_ttl_s = 900;
  int64_t refresh_token_ttl_s = 30 * 86'400;
  int64_t storage_url_ttl_s = 900;
  // The demo accounts' password and two-factor secret: settings with well-known defaults so that
  // a developer can sign in without reading the output; tests read the printed values.
  std::string demo_password = "quorvel-demo";
  std::string mfa_secret = "JBSWY3DPEHPK3PXP";
  std::optional<std::string> control_token;  // default: random per start
};

inline constexpr std::string_view kUsage =
    "usage: quorvel-devserver --data DIR [--listen 127.0.0.1:PORT] [--seed demo]\n"
    "         [--tls CERT KEY] [--releases DIR] [--update-key FILE]\n"
    "         [--access-token-ttl SECONDS] [--refresh-token-ttl SECONDS]\n"
    "         [--storage-url-ttl SECONDS] [--demo-password TEXT] [--mfa-secret BASE32]\n"
    "         [--control-token TEXT]\n";

std::expected<Options, std::string> parse_options(std::span<char* const> args);
bool is_loopback_host(std::string_view host);

}  // namespace devserver
