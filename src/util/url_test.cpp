/*
 * Checks parse_url against the public web-platform-tests vectors and against cases the program
 * relies on. The vector test finds its JSON file through an environment variable. For each vector
 * it parses the base first, then parses the input against it, and compares every serialised
 * component the vector lists. The second test runs a fixed table in which a null href means the
 * input must be refused.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvel::util {
namespace {

// The vectors' search field is empty both for no query and for an empty one, so an empty query
// yields "" here, not "?".
std::string search_of(const Url& u) {
  return u.query && !u.query->empty() ? "?" + *u.query : "";
}
std::string hash_of(const Url& u) {
  return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : "";
}

// The public URL test vectors (web-platform-tests) for the schemes the parser serves; see
// testdata/README.md for where they come from and which were left out.
TEST(Url, PublicTestVectors) {
  const char* root = std::getenv("QUORVEL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "QUORVEL_SOURCE_DIR is set by CTest";
  std::ifstream file(std::filesystem::path(root) / "src/util/testdata/url_vectors.json");
  ASSERT_TRUE(file) << "url_vectors.json is missing";
  auto vectors = nlohmann::json::parse(file);
  // Requiring more than 300 vectors keeps an empty or truncated file from passing silently.
  ASSERT_GT(vectors.size(), 300u);

  int checked = 0;
  for (const auto& v : vectors) {
    const std::string input = v.at("input");
    SCOPED_TRACE("input: " + input +
                 (v.at("base").is_null() ? "" : "  base: " + v.at("base").get<std::string>()));
    std::optional<Url> base;
    if (!v.at("base").is_null()) {
      auto b = parse_url(v.at("base").get<std::string>());
      // A refused base skips the vector without counting it, so the final count check fails too.
      if (!b) {
        ADD_FAILURE() << "base refused: " << b.error().message;
        continue;
      }
      base = *b;
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    ++checked;
    if (v.value("failure", false)) {
      // The streamed message is evaluated only when the expectation fails, that is when url holds
      // a value, so url->href() is read only when a Url exists.
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "refused: " << url.error().message;
      continue;
    }
    EXPECT_EQ(url->href(), v.at("href").get<std::string>());
    EXPECT_EQ(url->scheme + ":", v.at("protocol").get<std::string>());
    EXPECT_EQ(url->username, v.at("username").get<std::string>());
    EXPECT_EQ(url->password, v.at("password").get<std::string>());
    // host_and_port and host.value_or("") line up with the vectors' host and hostname fields,
    // which are empty strings when the URL has no host.
    EXPECT_EQ(url->host_and_port(), v.at("host").get<std::string>());
    EXPECT_EQ(url->host.value_or(""), v.at("hostname").get<std::string>());
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", v.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), v.at("pathname").get<std::string>());
    EXPECT_EQ(search_of(*url), v.at("search").get<std::string>());
    EXPECT_EQ(hash_of(*url), v.at("hash").get<std::string>());
    // Only some vectors carry an origin, and the rest skip this check.
    if (v.contains("origin")) {
      EXPECT_EQ(url->origin(), v.at("origin").get<std::string>());
    }
  }
  // Equal only if every vector's base parsed, since a refused base skips the increment.
  EXPECT_EQ(checked, static_cast<int>(vectors.size()));
}

// What the program relies on beyond the vectors, and the deliberate limits.
TEST(Url, ProgramCases) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: refused
    const char* origin;
  };
  // Every row is parsed without a base, so the last row must be refused. Ports 443 and 21 vanish
  // from href and origin because they are the defaults, while 8443 stays. User info appears in
  // href but never in origin. 65536 does not fit the 16-bit port.
  const Case cases[] = {
      {"HTTPS://App.Example.COM", "https://app.example.com/", "https://app.example.com"},
      {"https://app.example.com:443/a?b#c", "https://app.example.com/a?b#c",
       "https://app.example.com"},
      {"https://app.example.com:8443/", "https://app.example.com:8443/",
       "https://app.example.com:8443"},
      {"http://localhost:5173", "http://localhost:5173/", "http://localhost:5173"},
      {"http://user:pw@example.com/", "http://user:pw@example.com/", "http://example.com"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "null"},
      {"ftp://example.com:21/x", "ftp://example.com/x", "ftp://example.com"},
      {"file:///etc/passwd", nullptr, nullptr},
      {"http://xn--n3h.com/", nullptr, nullptr},
      {"http://\xe2\x98\x83.com/", nullptr, nullptr},
      {"https://example.com:65536/", nullptr, nullptr},
      {"/relative/without/base", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->origin(), c.origin);
  }
  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  // A mailto URL must have no host at all rather than an empty one, which href and origin alone
  // cannot tell apart.
  EXPECT_FALSE(mail->host.has_value());
}

}  // namespace
}  // namespace quorvel::util
