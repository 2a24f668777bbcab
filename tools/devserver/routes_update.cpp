// The signed update feed and the release downloads it points at.
//
// A release is a file in the releases folder named quorvel-VERSION-TARGET-ARCH[.EXT]
// (for example quorvel-2.1.0-linux-x86_64.AppImage); quorvel-VERSION.notes holds its notes.
#include <fstream>
#include <regex>
#include <sstream>

#include "http_util.hpp"
#include "log.hpp"
#include "server.hpp"
#include "versions.hpp"

namespace devserver {

namespace {

struct Release {
  std::string version, target, arch;
  std::filesystem::path file;
};

// Built once on first use and shared. The version part is lazy, so it stops at the first -linux-,
// -darwin- or -windows-. For example, quorvel-2.1.0-linux-x86_64.AppImage gives version 2.1.0,
// target linux, arch x86_64 and extension .AppImage. A notes file such as quorvel-2.1.0.notes has
// no target part, so it never matches.
const std::regex& release_name() {
  static const std::regex re(
      R"(^quorvel-([0-9][0-9A-Za-z.+-]*?)-(linux|darwin|windows)-([a-z0-9_]+)(\.[A-Za-z0-9.]+)?$)");
  return re;
}

// Lists matching release files in the directory's own order. A folder that cannot be opened gives
// an empty list, which the feed answers with 204.
std::vector<Release> scan(const std::filesystem::path& dir) {
  std::vector<Release> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  size_t examined = 0;
  for (const auto& entry : it) {
    // Counts every entry, not only matches, and stops after 10,000 so one request never walks an
    // overfull folder.
    if (++examined > 10'000) break;
    const std::string name = entry.path().filename().string();
    std::smatch m;
    // A .minisig name would match too, because the extension part may hold dots. It is dropped
    // here because signatures are made on demand by signature_for.
    if (!entry.is_regular_file() || name.ends_with(".minisig") ||
        !std::regex_match(name, m, release_name())) {
      continue;
    }
    out.push_back({m[1], m[2], m[3], entry.path()});
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void Service::install_update(httplib::Server& server) {
  server.Get(
      "/api/v1/desktop/update/([^/]+)/([^/]+)/([^/]+)",
      [this](const httplib::Request& req, httplib::Response& res) { update_feed(req, res); });
  server.Get("/releases/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    release_file(req, res);
  });
}

// Caches by path, size, write time and version, so a replaced or renamed file gets a new entry and
// a fresh signature. The lock is not held while reading and signing, so two first requests may
// both sign, and the later one is what gets stored. An unreadable file gives an empty string.
std::string Service::signature_for(const std::filesystem::path& file, const std::string& version) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  const auto mtime = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
  const std::string key =
      file.string() + "|" + std::to_string(size) + "|" + std::to_string(mtime) + "|" + version;
  {
    std::lock_guard lock(signatures_mutex_);
    if (auto it = signatures_.find(key); it != signatures_.end()) return it->second;
  }
  auto content = read_file(file);
  if (!content) return {};
  // The trusted comment names the version so that a client can refuse a renamed older release.
  const std::string trusted = "timestamp:" + std::to_string(clock_.now_ms() / 1000) +
                              "\tfile:" + file.filename().string() + "\tversion:" + version;
  std::string signature = update_key_.sign_file(*content, trusted);
  std::lock_guard lock(signatures_mutex_);
  // Past 256 entries the whole cache is dropped rather than trimmed.
  if (signatures_.size() > 256) signatures_.clear();
  signatures_[key] = signature;
  return signature;
}

void Service::update_feed(const httplib::Request& req, httplib::Response& res) {
  const std::string target = req.matches[1];
  const std::string arch = req.matches[2];
  const std::string current = req.matches[3];
  std::optional<Release> best;
  const auto releases = scan(config_.releases_dir);
  for (const auto& r : releases) {
    if (r.target != target || r.arch != arch) continue;
    // Keeps the highest version among files built for this target and arch.
    if (!best || compare_versions(r.version, best->version) > 0) best = r;
  }
  // Answers 204 with no body when no file fits or the best is not newer than current, e.g. best
  // 2.1.0 and current 2.1.0.
  if (!best || compare_versions(best->version, current) <= 0) {
    res.status = 204;
    return;
  }
  json platforms = json::object();
  // Lists every target and arch that has exactly the best version string, not only the caller's,
  // under keys such as linux-x86_64. A file that cannot be read is left out.
  for (const auto& r : releases) {
    if (r.version != best->version) continue;
    const std::string signature = signature_for(r.file, r.version);
    if (signature.empty()) continue;
    platforms[r.target + "-" + r.arch] = {
        {"url", config_.base_url + "/releases/" + r.file.filename().string()},
        {"signature", crypto::base64_encode(signature)}};
  }
  // The notes file is optional; without it the notes are Quorvel plus the version.
  const auto notes = read_file(config_.releases_dir / ("quorvel-" + best->version + ".notes"));
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(best->file, ec);
  const auto written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();
  // The feed is the updater's own format, not wrapped in {"data": …}.
  const json feed = {{"version", best->version},
                     {"notes", notes ? trim_copy(*notes) : "Quorvel " + best->version},
                     {"pub_date", format_iso_ms(written_ms)},
                     {"platforms", platforms}};
  res.set_content(feed.dump(), "application/json");
}

void Service::release_file(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.matches[1];
  static const std::regex safe(R"(^[A-Za-z0-9][A-Za-z0-9._+-]*$)");
  if (!std::regex_match(name, safe) || name.find("..") != std::string::npos) {
    return send_error(res, 404, "NOT_FOUND", "no such release file");
  }
  // Strips the 8 characters of .minisig, so quorvel-2.1.0-linux-x86_64.AppImage.minisig asks for
  // the signature of quorvel-2.1.0-linux-x86_64.AppImage.
  const bool signature = name.ends_with(".minisig");
  const std::string base = signature ? name.substr(0, name.size() - 8) : name;
  std::smatch m;
  const auto file = config_.releases_dir / base;
  std::error_code ec;
  if (!std::regex_match(base, m, release_name()) || !std::filesystem::is_regular_file(file, ec)) {
    return send_error(res, 404, "NOT_FOUND", "no such release file");
  }
  if (signature) {
    // Comes from the same cache as the feed, so while the entry lasts the download and the feed
    // carry the same signature and timestamp.
    return res.set_content(signature_for(file, m[1]), "text/plain");
  }
  auto content = read_file(file);
  if (!content) return send_error(res, 404, "NOT_FOUND", "no such release file");
  res.set_content(*content, "application/octet-stream");
}

}  // namespace devserver
