#include "testing/raw_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {

bool RawHttpServer::Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL stops a closed client from raising SIGPIPE; the failure comes back as an error
    // instead.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR ends the answer.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawHttpServer::chunk(std::string_view bytes) {
  char size[32];
  // The chunk size is written in hex: 65536 bytes gives "10000\r\n", and 5 bytes gives "5\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  // A window-bits value of 15 + 16 tells zlib to write a gzip header and trailer instead of a raw
  // zlib stream.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib did not initialise");
  static const std::string zeros(64 * 1024, '\0');
  std::string out;
  char buffer[16384];
  std::size_t left = size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The same 64 KiB of zeros is fed again and again until `size` bytes have gone in, so memory
    // use does not grow with `size`.
    if (z.avail_in == 0 && left > 0) {
      const std::size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    // Z_FINISH is passed only once all input is consumed. The loop keeps calling until deflate
    // reports Z_STREAM_END, so for a size of 0 it writes just an empty gzip stream.
    rc = deflate(&z, left == 0 && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("the test server could not listen");
  // getsockname filled `addr` with the port the kernel picked for port 0.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  ::close(wake_[1]);
  {
    // a handler blocked in a write to a client that stopped reading gets its error now
    std::lock_guard lock(mutex_);
    // The descriptor is read under the same mutex that `serve()` holds while it stores and closes
    // it, so the socket cannot be closed between the load and the shutdown.
    if (int fd = client_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before the pipe and listening socket are closed, because `serve()` polls both.
  thread_.join();
  ::close(wake_[0]);
  ::close(listen_fd_);
}

std::string RawHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawHttpServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RawHttpServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe, including hang-up after the destructor closed the write end, stops
    // the server.
    if (p[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(mutex_);
      client_fd_.store(client);
    }
    // the head, and the body its Content-Length announces (a socket closed with bytes unread
    // would reset the connection under the answer)
    std::string head;
    char buf[4096];
    auto complete = [&head] {
      const auto end = head.find("\r\n\r\n");
      // Without a blank line, reading stops once 64 KiB are held, so a head that never ends cannot
      // grow the buffer without bound.
      if (end == std::string::npos) return head.size() >= 65536;
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // The leading CRLF keeps the match to a header line. The offset 17 is the length of
      // "\r\ncontent-length:", and strtoul skips the spaces after the colon. For example, a head
      // ending at offset 100 with a length of 10 is complete at 114 bytes.
      const auto at = lower.find("\r\ncontent-length:");
      const std::size_t length =
          at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      return head.size() >= end + 4 + length;
    };
    while (!complete()) {
      pollfd c[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Five seconds without data, a wake from the destructor, or a poll error ends the read. The
      // handler then gets whatever arrived.
      if (::poll(c, 2, 5000) <= 0 || c[1].revents != 0) break;
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    Peer peer(client);
    handler_(head, peer);
    std::lock_guard lock(mutex_);
    // The descriptor is cleared and closed under the lock, matching the destructor's shutdown.
    client_fd_.store(-1);
    ::close(client);
  }
}

}  // namespace quorvel::testing
