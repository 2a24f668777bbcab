// quorvel-devserver: a loopback-only stand-in for the organisation web service.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "crypto.hpp"
#include "database.hpp"
#include "http_util.hpp"
#include "log.hpp"
#include "options.hpp"
#include "seed.hpp"
#include "server.hpp"

namespace {

using devserver::Options;

// The lock covers both the read and the insert, so two callers cannot each store a different key.
// Once stored, the key persists across restarts.
std::expected<std::string, std::string> storage_key(devserver::Database& db) {
  std::lock_guard lock(db.mutex());
  auto rows = db.query("SELECT value FROM settings WHERE key = 'storage_key'");
  if (!rows) return std::unexpected(rows.error().message);
  if (!rows->empty()) return rows->front().text(0);
  std::string key = devserver::crypto::random_hex(32);
  if (auto r = db.exec("INSERT INTO settings(key, value) VALUES ('storage_key', ?)", {key}); !r) {
    return std::unexpected(r.error().message);
  }
  return key;
}

// The release-signing key: a file holding the Base64 of a 32-byte Ed25519 seed, made on first
// use (mode 0600) when missing.
std::expected<devserver::crypto::MinisignKey, std::string> update_key(
    const std::filesystem::path& file) {
  std::ifstream in(file);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // Trimming strips the newline written below, along with any edits made by hand.
    auto seed = devserver::crypto::base64_decode(devserver::trim_copy(text.str()));
    if (!seed || seed->size() != 32) {
      return std::unexpected("the update key file must hold the Base64 of a 32-byte seed");
    }
    return devserver::crypto::MinisignKey::from_seed(*seed);
  }
  const std::string seed = devserver::crypto::MinisignKey::generate_seed();
  // Mask 077 makes the new file 0600. The old mask comes back only after the write, so later files
  // are unaffected.
  const mode_t old_mask = umask(077);
  std::ofstream out(file, std::ios::trunc);
  out << devserver::crypto::base64_encode(seed) << "\n";
  const bool written = static_cast<bool>(out.flush());
  umask(old_mask);
  if (!written) return std::unexpected("could not write the update key file");
  return devserver::crypto::MinisignKey::from_seed(seed);
}

int run(const Options& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(options.data_dir / "blobs", ec);
  if (ec) {
    devserver::log::error("cannot create the data folder: {}", ec.message());
    return 1;
  }
  // This limits the data folder to its owner.
  fs::permissions(options.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto db = devserver::Database::open(options.data_dir / "devserver.sqlite3");
  if (!db) {
    devserver::log::error("cannot open the database: {}", db.error().message);
    return 1;
  }
  if (auto r = devserver::create_schema(**db); !r) {
    devserver::log::error("cannot create the tables: {}", r.error().message);
    return 1;
  }
  auto storage = storage_key(**db);
  // Both are loaded before either is checked, and a storage error is reported first.
  auto key = update_key(options.update_key_file.value_or(options.data_dir / "update-signing.key"));
  if (!storage || !key) {
    devserver::log::error("{}", !storage ? storage.error() : key.error());
    return 1;
  }
  devserver::ServerClock seed_clock;
  devserver::PrintedValues demo;
  if (options.seed) {
    auto seeded = devserver::seed_demo(**db, options, seed_clock.now_ms());
    if (!seeded) {
      devserver::log::error("{}", seeded.error());
      return 1;
    }
    demo = std::move(*seeded);
  }

  std::unique_ptr<httplib::Server> http;
  if (options.tls_cert) {
    // Options sets tls_key together with tls_cert, so dereferencing it here is sound.
    http =
        std::make_unique<httplib::SSLServer>(options.tls_cert->c_str(), options.tls_key->c_str());
  } else {
    http = std::make_unique<httplib::Server>();
  }
  if (!http->is_valid()) {
    devserver::log::error("cannot set up the server (check the certificate and key)");
    return 1;
  }
  // httplib writes an answer's head and body separately; with Nagle on, the small body waits for
  // the client's delayed ACK of the head (40 ms on Linux), on most requests of a kept-alive
  // connection. Web servers turn Nagle off for that reason. Set before the bind: the accepted
  // sockets inherit it from the listening one.
  http->set_tcp_nodelay(true);
  // Port 0 lets the system choose, and the chosen port goes into base_url. A failed bind yields -1
  // either way.
  const int port = options.port == 0
                       ? http->bind_to_any_port(options.host)
                       : (http->bind_to_port(options.host, options.port) ? options.port : -1);
  if (port <= 0) {
    devserver::log::error("cannot listen on {}:{}", options.host, options.port);
    return 1;
  }
  const std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const std::string base_url =
      fmt::format("{}://{}:{}", options.tls_cert ? "https" : "http", host, port);

  devserver::ServiceConfig config;
  config.options = options;
  config.base_url = base_url;
  config.control_token = options.control_token.value_or(devserver::crypto::random_token(24));
  config.storage_key = *storage;
  config.releases_dir = options.releases_dir.value_or(options.data_dir / "releases");
  config.blobs_dir = options.data_dir / "blobs";
  fs::create_directories(config.releases_dir, ec);
  // These are copied before config and key are moved into the Service.
  const std::string public_key_file = key->public_key_file();
  const std::string public_key_line = key->public_key_line();
  const std::string control_token = config.control_token;
  const fs::path releases_dir = config.releases_dir;
  devserver::Service service(std::move(config), std::move(*db), std::move(*key));
  service.install(*http);

  // The contract with test harnesses: the first line, KEY=VALUE lines, then READY.
  std::string out = fmt::format("listening on {}\n", base_url);
  // Harnesses read these lines before READY, so every line is written at once and flushed, because
  // a piped stdout would otherwise hold them in a buffer.
  out += fmt::format("API_ORIGIN={}\nAPI_BASE={}/api/v1\n", base_url, base_url);
  out += fmt::format("CONTROL_TOKEN={}\n", control_token);
  out += fmt::format("UPDATE_PUBLIC_KEY={}\n", devserver::crypto::base64_encode(public_key_file));
  out += fmt::format("UPDATE_PUBLIC_KEY_MINISIGN={}\n", public_key_line);
  out += fmt::format("RELEASES_DIR={}\n", fs::absolute(releases_dir).string());
  for (const auto& [name, value] : demo) out += fmt::format("{}={}\n", name, value);
  out += "READY\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  // SIGINT and SIGTERM stop the server from a waiting thread (signals are blocked everywhere else).
  httplib::Server* server = http.get();
  // The mask was blocked in main before any thread started, so every thread inherits it and only
  // this sigwait receives the signals.
  std::thread waiter([server] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal_number = 0;
    sigwait(&set, &signal_number);
    server->stop();
  });
  const bool clean = http->listen_after_bind();
  // If listen returned without a signal, the waiter is still in sigwait. A SIGTERM aimed at that
  // thread releases it so the join can finish.
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if the server stopped alone
  waiter.join();
  devserver::log::info("stopped");
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Any parse failure, including --help, prints the message and exits with 2.
  auto options = devserver::parse_options(std::span<char* const>(argv, static_cast<size_t>(argc)));
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (!devserver::crypto::init()) {
    std::fprintf(stderr, "libsodium could not start\n");
    return 1;
  }
  // Writes to a peer that has closed then fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // This is done before run starts any thread, so the server workers and the waiter inherit the
  // block.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return run(*options);
}
