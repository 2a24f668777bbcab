#pragma once
// A local HTTP server that answers exactly as a test writes it, byte by byte: bodies without
// end, compression bombs, lengths that lie. It serves one connection at a time on its own
// thread, on 127.0.0.1 with a free port, and keeps every request it read (head and body).
//
//   RawHttpServer server([](const std::string& head, RawHttpServer::Peer& peer) {
//     peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
//     while (peer.send("10000\r\n" + std::string(65536, 'x') + "\r\n")) {}
//   });
//   client.send({.url = server.url("/feed")});
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::testing {

class RawHttpServer {
 public:
  class Peer {
   public:
    explicit Peer(int fd) : fd_(fd) {}
    // False once the client has gone (or the server is stopping): stop writing then.
    bool send(std::string_view bytes);

   private:
    int fd_;
  };
  // Writes the whole answer to the peer; the connection is closed when it returns. `request`
  // is the request's head and body.
  using Handler = std::function<void(const std::string& request, Peer& peer)>;

  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // One chunk of a chunked body.
  static std::string chunk(std::string_view bytes);

  // http://127.0.0.1:PORT followed by `path`.
  std::string url(std::string_view path) const;
  std::vector<std::string> request_heads() const;

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> client_fd_{-1};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// `size` zero bytes, gzip-compressed: a few KiB that decode to `size` (a compression bomb).
std::string gzip_of_zeros(std::size_t size);

}  // namespace quorvel::testing
