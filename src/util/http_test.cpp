/*
 * Drives one HttpClient against a raw local server that answers in six ways, and checks that each
 * answer either arrives whole or ends with a TooLarge error whose code and display text name the
 * limit that was passed. Each case sets the server's handler and, for streamed cases, raises the
 * body limit and attaches an on_body callback.
 */
#include "util/http.hpp"

#include <gtest/gtest.h>

#include "testing/raw_http_server.hpp"

namespace quorvel::util {
namespace {

using testing::gzip_of_zeros;
using testing::RawHttpServer;

// Whatever a server sends, the client holds no more of it than the request allows, counted
// after decoding, and ends the request with a clear error.
TEST(HttpLimits, AnAnswerEndsAtItsByteLimitHoweverItComes) {
  // 16 MiB of zeros compressed; the assertion below keeps the wire size under 64 KiB, so the case
  // can only fail on the decoded size.
  const std::string bomb = gzip_of_zeros(16 << 20);
  ASSERT_LT(bomb.size(), 64u * 1024);
  const std::string block(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(RawHttpServer::Peer&)> answer;
    bool streamed = false;              // read chunk by chunk, as a download is
    std::optional<std::size_t> body{};  // nullopt: too large
    // Matches kDefaultMaxAnswerBytes; the header case expects 256 KiB instead.
    std::uint64_t limit = 1 << 20;      // the limit it went over
  };
  const Case cases[] = {
      {"a body without end",
       [&](auto& peer) {
         peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         // Sends 64 KiB chunks until a send fails, that is until the client has hung up; the body
         // never ends by itself.
         while (peer.send(RawHttpServer::chunk(block))) {
         }
       }},
      {"a length above the limit, announced",
       [&](auto& peer) {
         // Announces 2097152 bytes (2 MiB) but sends only 64 KiB, so only a check of the announced
         // length can end this one.
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + block);
       }},
      {"16 MiB behind a few KiB of gzip",
       [&](auto& peer) {
         peer.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       }},
      {"header lines without end",
       [&](auto& peer) {
         peer.send("HTTP/1.1 200 OK\r\n");
         // About 1 KiB per header line, sent until the client closes the connection.
         for (int i = 0;
              peer.send("X-Filler-" + std::to_string(i) + ": " + block.substr(0, 1000) + "\r\n");
              ++i) {
         }
       },
       false, std::nullopt, 256 * 1024},
      {"the error page of a download, without end",
       [&](auto& peer) {
         // A 500 answer is not handed to on_body, so despite the raised limit the case expects the
         // 1 MiB limit to apply.
         peer.send("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n");
         while (peer.send(RawHttpServer::chunk(block))) {
         }
       },
       true},
      {"a body within the limit",
       [&](auto& peer) {
         // Exactly 1048576 bytes, equal to the limit: reaching the limit is allowed, only going
         // over it fails.
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" +
                   std::string(1 << 20, 'y'));
       },
       false, 1u << 20},
  };
  // One client for every case, so each case also runs after earlier requests that were cut off.
  auto client = *HttpClient::create({.user_agent = "Quorvel-Desktop/test"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const std::string&, RawHttpServer::Peer& peer) { c.answer(peer); });
    HttpRequest request{.url = server.url("/answer")};
    if (c.streamed) {
      // 200 MiB, far above what any streamed body here reaches before being cut.
      request.max_body_bytes = 200 << 20;
      request.on_body = [](std::string_view, std::optional<std::uint64_t>) { return true; };
    }
    auto answer = client->send(request);
    if (c.body) {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(answer->body.size(), *c.body);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), HttpError::Kind::TooLarge);
    EXPECT_EQ(answer.error().code(), "too_large");
    EXPECT_EQ(answer.error().display(),
              "answer too large: more than " + std::to_string(c.limit) + " bytes");
  }
}

}  // namespace
}  // namespace quorvel::util
