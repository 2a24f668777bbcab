// Table tests for the pieces other programs must agree with bit for bit.
#include <gtest/gtest.h>

#include "clock.hpp"
#include "crypto.hpp"
#include "faults.hpp"
#include "versions.hpp"

namespace devserver {
namespace {

class CryptoTest : public ::testing::Test {
 protected:
  // Runs before each test, so every crypto call below has libsodium initialised.
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
};

// RFC 6238 appendix B, SHA-1 rows (8 digits).
TEST_F(CryptoTest, TotpMatchesTheRfcVectors) {
  // The RFC's 20-byte ASCII key; each time is divided by 30 to get the step.
  const std::string secret = "12345678901234567890";
  const std::pair<int64_t, const char*> cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : cases) {
    EXPECT_EQ(crypto::totp_text(secret, time / 30, 8), code) << time;
  }
  // Ties the key above to its Base32 form, the text an authenticator app would be given.
  EXPECT_EQ(crypto::base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), secret);
}

TEST(VersionsTest, ComparesLikeTheDesktopProgram) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"2.0.4", "2.0.10", -1},
      {"2.1.0-beta.2", "2.1.0", -1},
      {"2.1.0-beta.2", "2.1.0-beta.1", 1},
      {"v2.0", "2.0.0", 0},
      {"2.0.0+build.7", "2.0.0", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
    // Each case is checked in both orders, so the expected sign must flip.
    EXPECT_EQ(compare_versions(b, a), -want) << b << " vs " << a;
  }
}

TEST(TimeTextTest, ParsesAndFormatsUtc) {
  // 1'700'000'000'123 ms is day 19675 plus 80'000'123 ms, that is 22:13:20.123 on 14 November
  // 2023.
  EXPECT_EQ(format_iso_ms(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(parse_iso_utc("2023-11-14T22:13:20.123Z"), 1'700'000'000'123);
  EXPECT_EQ(parse_iso_utc("2023-11-14T22:13:20Z"), 1'700'000'000'000);
  EXPECT_EQ(format_http_date(1'700'000'000'123), "Tue, 14 Nov 2023 22:13:20 GMT");
  // Refused in turn: a day February lacks, a missing Z, a space in place of T, an offset in place
  // of Z, and empty text.
  for (const char* bad : {"2023-02-30T00:00:00.000Z", "2023-11-14T22:13:20.123",
                          "2023-11-14 22:13:20Z", "2023-11-14T22:13:20.123+01:00", ""}) {
    EXPECT_FALSE(parse_iso_utc(bad).has_value()) << bad;
  }
}

TEST(FaultRoutesTest, MatchSegmentsAndWildcards) {
  // Per these rows, * stands for exactly one path segment and ** for any remainder, and a literal
  // pattern must match the whole path.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/api/v1/organisations/*/activities", "/api/v1/organisations/org-acme/activities", true},
      {"/api/v1/organisations/*/activities", "/api/v1/organisations/org-acme/activities/x/uploaded",
       false},
      {"/storage/**", "/storage/activities/a/original", true},
      {"/api/v1/health", "/api/v1/health", true},
      {"/api/v1/health", "/health", false},
  };
  for (const auto& [pattern, path, want] : cases) {
    EXPECT_EQ(route_matches(pattern, path), want) << pattern << " " << path;
  }
}

}  // namespace
}  // namespace devserver
