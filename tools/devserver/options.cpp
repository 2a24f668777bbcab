/*
 * Turns the command line into Options. Each flag takes its own values, and the first error, an
 * unknown argument or --help ends parsing with a message. A later flag overwrites an earlier one
 * of the same name. Only loopback listen addresses pass, and --data is the one required flag.
 */
#include "options.hpp"

#include <charconv>

#include <arpa/inet.h>

#include <fmt/format.h>

namespace devserver {

namespace {

// The whole text must be a number within [min, max], so "80x", "" and "+5" are all refused.
std::optional<int64_t> parse_int(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr addr{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

std::expected<Options, std::string> parse_options(std::span<char* const> args) {
  Options options;
  bool have_data = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The value is consumed by moving i past it, so the loop skips it.
    auto value = [&](std::string_view name) -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
      return std::string_view(args[++i]);
    };
    auto seconds = [&](std::string_view name, int64_t& out) -> std::expected<void, std::string> {
      auto v = value(name);
      if (!v) return std::unexpected(v.error());
      // The upper bound is ten years in seconds, 315,360,000.
      auto n = parse_int(*v, 1, 10LL * 365 * 86'400);
      if (!n) return std::unexpected(fmt::format("{} needs a positive number of seconds", name));
      out = *n;
      return {};
    };
    // ok starts out holding a value and is reassigned only by the lifetime flags, so the check at
    // the end of the loop affects only them.
    std::expected<void, std::string> ok;
    if (arg == "--listen") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      // The split is at the last colon so IPv6 hosts keep theirs. "[::1]:8080" and "::1:8080" both
      // give host "::1" and port 8080.
      const auto colon = v->rfind(':');
      if (colon == std::string_view::npos) return std::unexpected("--listen needs HOST:PORT");
      std::string_view host = v->substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      // Port 0 is accepted here, and run then binds any free port.
      auto port = parse_int(v->substr(colon + 1), 0, 65535);
      if (!port) return std::unexpected("--listen needs a port between 0 and 65535");
      if (!is_loopback_host(host)) {
        return std::unexpected("the development server listens on loopback addresses only");
      }
      options.host = host == "localhost" ? "127.0.0.1" : std::string(host);
      options.port = static_cast<int>(*port);
    } else if (arg == "--data") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      options.data_dir = std::string(*v);
      have_data = true;
    } else if (arg == "--seed") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      if (*v != "demo") return std::unexpected("--seed knows only \"demo\"");
      options.seed = std::string(*v);
    } else if (arg == "--tls") {
      // Both paths must follow, and they are consumed together.
      if (i + 2 >= args.size()) return std::unexpected("--tls needs CERT and KEY");
      options.tls_cert = args[++i];
      options.tls_key = args[++i];
    } else if (arg == "--releases") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      options.releases_dir = std::string(*v);
    } else if (arg == "--update-key") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      options.update_key_file = std::string(*v);
    } else if (arg == "--access-token-ttl") {
      ok = seconds(arg, options.access_token_ttl_s);
    } else if (arg == "--refresh-token-ttl") {
      ok = seconds(arg, options.refresh_token_ttl_s);
    } else if (arg == "--storage-url-ttl") {
      ok = seconds(arg, options.storage_url_ttl_s);
    } else if (arg == "--demo-password") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      if (v->size() < 8) return std::unexpected("--demo-password needs at least 8 characters");
      options.demo_password = std::string(*v);
    } else if (arg == "--mfa-secret") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      options.mfa_secret = std::string(*v);
    } else if (arg == "--control-token") {
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      if (v->size() < 16) return std::unexpected("--control-token needs at least 16 characters");
      options.control_token = std::string(*v);
    } else if (arg == "--help" || arg == "-h") {
      // Help travels as an error so main prints it and exits without starting the server.
      return std::unexpected(std::string(kUsage));
    } else {
      return std::unexpected(fmt::format("unknown argument {}\n{}", arg, kUsage));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (!have_data) return std::unexpected(fmt::format("--data is required\n{}", kUsage));
  return options;
}

}  // namespace devserver
