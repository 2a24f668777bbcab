/*
 * Collects what the program reports about itself and its machine (operating system description,
 * host name, install id, build architecture, channel, version, API origin override) and renders it
 * as JSON. AppInfoService::get builds one AppInfo under a mutex and keeps it, so later calls
 * answer the kept copy. The os-release path, host-name function and entropy function come from
 * AppInfoSources, with the system calls here used when a function is not set. The install id is
 * read from the data directory, or made from 16 random bytes and written back when missing or
 * malformed.
 */
#include "state/app_info.hpp"

#include <unistd.h>

#include <array>

#include "diag/logger.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quorvel::state {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::app_info"};

bool system_entropy(std::span<unsigned char> out) {
  return ::getentropy(out.data(), out.size()) == 0;
}

std::optional<std::string> system_host_name() {
  std::array<char, 256> buf{};
  // The buffer is zero-filled and one byte shorter is passed, so the last byte stays NUL even if
  // gethostname truncates without terminating.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());  // up to the first NUL
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::string text;
  // read_file answers a truthy error code on failure, so any failure, a missing file included,
  // gives nullopt.
  if (util::read_file(path, text)) return std::nullopt;
  return text;
}

// One value of os-release: quoted values lose their quotes and backslash escapes.
std::string os_release_value(std::string_view raw) {
  // Only a value wrapped in the same quote at both ends is unquoted. Single-quoted text is kept as
  // is. In double-quoted text each backslash is dropped and the next character kept, so "a\"b"
  // gives a"b. A lone trailing backslash stays.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

// Lines are trimmed and the key must be followed directly by '=', so NAME does not match NAME_X=.
// A later matching line overwrites an earlier one.
std::optional<std::string> os_release_field(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = util::trim(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
      found = os_release_value(line.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

}  // namespace

OrderedJson to_json(const AppInfo& info) {
  OrderedJson j;
  j["version"] = info.version;
  j["osVersion"] = info.os_version;
  j["hostname"] = info.hostname;
  j["installId"] = info.install_id;
  j["arch"] = info.arch;
  j["channel"] = info.channel;
  j["apiOriginOverride"] =
      info.api_origin_override ? OrderedJson(*info.api_origin_override) : OrderedJson(nullptr);
  j["updateRolledBack"] =
      info.update_rolled_back ? OrderedJson(*info.update_rolled_back) : OrderedJson(nullptr);
  j["managedBySystem"] = info.managed_by_system;
  return j;
}

// Runs of white space or control characters become one space, but only between visible characters.
// Leading runs are dropped because pending_space stays false while joined is empty, and trailing
// runs are dropped because the space is written only before a following character. For example, "
// Fedora\t\nLinux " gives "Fedora Linux".
std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string joined;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = util::decode_scalar(text, i, cp);
    if (util::is_white_space(cp) || util::is_control(cp)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(i, len));
    }
    i += len;
  }
  std::string_view cut = util::cut_chars(joined, max_chars);
  while (!cut.empty() && cut.back() == ' ') cut.remove_suffix(1);
  return std::string(cut);
}

// PRETTY_NAME wins. Failing that, NAME and VERSION_ID are used, so NAME=Debian with
// VERSION_ID="12" gives "Debian 12". Invalid UTF-8 or no usable name gives "Linux".
std::string os_version_from(std::optional<std::string_view> os_release) {
  std::string text;
  if (os_release && util::is_valid_utf8(*os_release)) {
    auto pretty = os_release_field(*os_release, "PRETTY_NAME");
    if (pretty && !util::is_blank(*pretty)) {
      text = *pretty;
    } else if (auto name = os_release_field(*os_release, "NAME"); name && !util::is_blank(*name)) {
      text = *name;
      if (auto version = os_release_field(*os_release, "VERSION_ID")) text += " " + *version;
    }
  }
  auto cleaned = clean_text(text, 80);
  return cleaned.empty() ? "Linux" : cleaned;
}

std::string hostname_from(std::optional<std::string_view> raw) {
  std::string_view name;
  if (raw && util::is_valid_utf8(*raw)) name = util::trim(*raw);
  // "box.local" becomes "box". A blank or invalid name ends as "unknown".
  if (name.ends_with(".local")) name.remove_suffix(6);
  auto cleaned = clean_text(name, 120);
  return cleaned.empty() ? "unknown" : cleaned;
}

std::optional<std::string> api_origin_override(std::string_view channel,
                                               const std::optional<std::string>& value) {
  // On any other channel the value is ignored without a warning.
  if (!(channel == "beta" || channel == "staging") || !value) return std::nullopt;
  auto text = util::trim(*value);
  if (text.empty()) return std::nullopt;
  auto url = util::parse_url(text);
  if (!url) {
    kLog.warn("QUORVEL_API_URL is not a URL; ignored");
    return std::nullopt;
  }
  // Accepts only a bare http(s) origin: a non-empty host, no credentials, a path that is empty or
  // "/", and no query or fragment. Anything else is logged and dropped.
  const bool origin_only = (url->scheme == "https" || url->scheme == "http") && url->host &&
                           !url->host->empty() && url->username.empty() && url->password.empty() &&
                           (url->pathname().empty() || url->pathname() == "/") && !url->query &&
                           !url->fragment;
  if (!origin_only) {
    kLog.warn("QUORVEL_API_URL is not an http(s) origin; ignored");
    return std::nullopt;
  }
  return url->origin();
}

bool is_valid_install_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppInfoResult<std::string> load_install_id(
    const std::filesystem::path& file,
    const std::function<bool(std::span<unsigned char>)>& entropy) {
  std::string text;
  // A missing file is the normal first run, so only other read errors are logged.
  if (auto ec = util::read_file(file, text)) {
    if (ec != std::errc::no_such_file_or_directory)
      kLog.warn("could not read the install id; making a new one",
                {{"kind", util::io_error_kind(ec)}});
  } else if (!util::is_valid_utf8(text)) {
    kLog.warn("could not read the install id; making a new one", {{"kind", "invalid_data"}});
  } else if (auto id = util::trim(text); is_valid_install_id(id)) {
    return std::string(id);
  } else {
    kLog.warn("the install id file is invalid; making a new one");
  }

  // Only the operating system's random source will do: an id from a weak generator could
  // collide with another installation's.
  std::array<unsigned char, 16> bytes{};
  // The entropy function from AppInfoSources is used when set, otherwise getentropy; if either
  // fails, the result is NoRandomness.
  if (!(entropy ? entropy(bytes) : system_entropy(bytes)))
    return std::unexpected(AppInfoError(AppInfoError::Kind::NoRandomness));
  auto id = util::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // If the write fails, the new id is not returned. The error carries the I/O kind, so a later
  // call tries again.
  if (auto ec = util::atomic_write(file, id, 0666))
    return std::unexpected(AppInfoError(AppInfoError::Kind::Write, util::io_error_kind(ec)));
  return id;
}

// Chosen at compile time from the compiler's predefined target macros.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "powerpc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

AppInfoService::AppInfoService(std::string version, std::string channel,
                               std::filesystem::path data_dir,
                               std::optional<std::string> api_origin_override,
                               AppInfoSources sources,
                               std::optional<std::string> update_rolled_back,
                               bool managed_by_system)
    : version_(std::move(version)),
      channel_(std::move(channel)),
      data_dir_(std::move(data_dir)),
      override_(std::move(api_origin_override)),
      sources_(std::move(sources)),
      update_rolled_back_(std::move(update_rolled_back)),
      managed_by_system_(managed_by_system) {}

AppInfoResult<AppInfo> AppInfoService::get() {
  // The lock is held for the whole build, so concurrent first calls build only once.
  std::lock_guard lock(mutex_);
  if (cache_) return *cache_;

  auto os_release = read_text(sources_.os_release);
  // The /usr/lib fallback applies only to the default path. A substituted path that cannot be read
  // leaves the version at "Linux".
  if (!os_release && sources_.os_release == "/etc/os-release")
    os_release = read_text("/usr/lib/os-release");
  AppInfo info;
  info.os_version = os_version_from(os_release);
  auto host = sources_.host_name ? sources_.host_name() : system_host_name();
  info.hostname = hostname_from(host);
  info.install_id = QUORVEL_TRY(load_install_id(data_dir_ / "install-id", sources_.entropy));
  info.arch = std::string(build_arch());
  info.channel = channel_;
  info.version = version_;
  info.api_origin_override = state::api_origin_override(channel_, override_);
  info.update_rolled_back = update_rolled_back_;
  info.managed_by_system = managed_by_system_;
  // Reached only when every step above has produced its value, so a call after an install-id
  // failure starts over.
  cache_ = info;
  return info;
}

}  // namespace quorvel::state
