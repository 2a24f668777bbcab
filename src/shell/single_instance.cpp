/*
 * Lets a later start of the program hand its arguments to the copy already running on the same
 * data folder. The first copy's InstanceListener thread accepts one client at a time and checks
 * that it is the same user. It reads one JSON line {"args": [...]} until the client shuts its
 * writing side, answers "ok", then calls the handler. forward_to_running is the other end: it
 * connects, sends the line, shuts writing and waits for "ok", all under one deadline. Dropping the
 * listener wakes its thread through a pipe, joins it and removes the socket file.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diag/logger.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::shell {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::shell::single_instance"};
// A second start's arguments fit in far less; a client gets this long in all to send them,
// however it spaces its bytes, so no client holds the listener up.
constexpr std::size_t kMaxMessage = 64 * 1024;
// The whole time one client gets to deliver its message, counted from accept; meanwhile no other
// client is served.
constexpr std::chrono::milliseconds kClientDeadline{2000};

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline as a poll timeout, never negative. A passed deadline gives
// 0, so poll only checks readiness without waiting.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until fd is ready for `events`; false on timeout or error.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

// FNV-1a: a short, stable name for the data folder.
std::string folder_tag(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  // Each byte is folded in with xor then multiply, wrapping modulo 2^64; the result is printed as
  // 16 zero-padded hex digits, which fit out with its terminating zero.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir,
                                           const std::filesystem::path& data_dir) {
  // Normalized first, so /data/./one and /data/one name the same socket. The path is not resolved
  // on disk, so a path through a symlink gives a different name.
  return runtime_dir / ("instance-" + folder_tag(data_dir.lexically_normal().string()) + ".sock");
}

std::expected<void, std::string> forward_to_running(const std::filesystem::path& socket,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::milliseconds timeout) {
  // One deadline covers connecting, sending and reading the reply, so the whole call ends at about
  // `timeout`.
  const auto deadline = Clock::now() + timeout;
  const sockaddr_un addr = QUORVEL_TRY(address_of(socket));
  // Non-blocking, so a full listen queue makes connect fail with EAGAIN instead of blocking. The
  // send and the read then wait in poll under the deadline.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno_text("socket"));
  // a full queue of waiting clients answers EAGAIN: try again until the deadline
  while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(errno_text("connect"));
    if (ms_until(deadline) == 0) return std::unexpected("the running copy did not answer in time");
    usleep(20'000);
  }
  json::Json message = {{"args", args}};
  const std::string line =
      message.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n";
  std::string_view text = line;
  while (!text.empty()) {
    if (!wait_ready(fd.get(), POLLOUT, ms_until(deadline)))
      return std::unexpected("the running copy did not answer in time");
    const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(errno_text("write"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Ends the message: the listener reads until end of file, so without this both sides would wait
  // until their deadlines.
  shutdown(fd.get(), SHUT_WR);
  char reply[8] = {};
  ssize_t n;
  do {
    if (!wait_ready(fd.get(), POLLIN, ms_until(deadline)))
      return std::unexpected("the running copy did not answer in time");
    n = read(fd.get(), reply, sizeof reply - 1);
  } while (n < 0 && (errno == EINTR || errno == EAGAIN));
  // The reply must begin with "ok". A closed connection (n is 0), a short reply or any other reply
  // counts as refusal.
  if (n < 2 || std::string_view(reply, 2) != "ok")
    return std::unexpected("the running copy refused");
  return {};
}

std::expected<std::unique_ptr<InstanceListener>, std::string> InstanceListener::start(
    std::filesystem::path socket, Handler handler) {
  const sockaddr_un addr = QUORVEL_TRY(address_of(socket));
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text("socket"));
  // The caller holds the data folder's lock, so a socket file left here belongs to a copy
  // that died: replace it.
  unlink(socket.c_str());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return std::unexpected(errno_text("bind"));
  chmod(socket.c_str(), 0600);
  // Up to 8 pending connections wait while one client is answered; beyond that, a client's connect
  // gets EAGAIN and retries.
  if (listen(fd.get(), 8) != 0) return std::unexpected(errno_text("listen"));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  return std::unique_ptr<InstanceListener>(
      new InstanceListener(std::move(socket), std::move(fd), util::UniqueFd(pipe_fds[0]),
                           util::UniqueFd(pipe_fds[1]), std::move(handler)));
}

InstanceListener::InstanceListener(std::filesystem::path socket, util::UniqueFd fd,
                                   util::UniqueFd wake_read, util::UniqueFd wake_write,
                                   Handler handler)
    : socket_(std::move(socket)),
      fd_(std::move(fd)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      handler_(std::move(handler)) {
  // Started last in the constructor, after every descriptor and the handler are in place, since
  // serve uses them at once.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quorvel-instance");
    serve();
  });
}

InstanceListener::~InstanceListener() {
  wake_write_.reset();  // the poll below sees the pipe's end
  if (thread_.joinable()) thread_.join();
  unlink(socket_.c_str());
}

void InstanceListener::serve() {
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kLog.warn("second-instance listener stopped", {{"error", std::strerror(errno)}});
      return;
    }
    // Any event on the wake pipe, including its hang-up when the write end closes, stops the loop
    // even if a client is waiting. A client already being answered is finished first, for up to
    // kClientDeadline.
    if (p[1].revents != 0) return;
    if (!(p[0].revents & POLLIN)) continue;
    util::UniqueFd client(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) answer(client.get());
  }
}

void InstanceListener::answer(int client) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // Peers of another user, or whose credentials cannot be read, are closed without a reply, so
  // their forward reports a refusal.
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    kLog.warn("second-instance message from another user ignored");
    return;
  }
  const auto deadline = Clock::now() + kClientDeadline;
  std::string text;
  char buf[4096];
  for (;;) {
    if (!wait_ready(client, POLLIN, ms_until(deadline))) {
      kLog.warn("second-instance message not understood");
      return;
    }
    const ssize_t n = read(client, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file means the client has finished sending. A read error also ends reading, and the
    // text so far is parsed.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxMessage) {
      kLog.warn("second-instance message not understood");
      return;
    }
  }
  auto message = json::Json::parse(text, nullptr, false);
  std::vector<std::string> args;
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) {
    kLog.warn("second-instance message not understood");
    return;
  }
  for (const auto& a : message["args"])
    if (a.is_string()) args.push_back(a.get<std::string>());
  // A client that gave up meanwhile has said so and ended: its arguments are not acted on
  // (and its closed socket must not end this program with SIGPIPE).
  if (::send(client, "ok\n", 3, MSG_NOSIGNAL) != 3) return;
  // Runs on the listener thread, so no other client is accepted until the handler returns.
  handler_(std::move(args));
}

}  // namespace quorvel::shell
