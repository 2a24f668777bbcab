/*
 * Unit tests for the small utilities: UTF-8 cutting and checks, UTC time text, JSON decode
 * messages, version 7 UUID ordering, version minimums, atomic file writes, base64 and the
 * one-permit notifier. Each test drives the functions through their public calls with fixed
 * inputs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "testing/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quorvel::util {
namespace {

TEST(Text, CutsCountScalarValuesAndNeverSplitACharacter) {
  std::string two_byte;
  for (int i = 0; i < 301; ++i) two_byte += "é";
  EXPECT_EQ(char_count(two_byte), 301u);
  // "é" is two bytes, so 301 of them are 602 bytes, and cutting to 300 characters leaves 600
  // bytes.
  EXPECT_EQ(cut_chars(two_byte, 300).size(), 600u);
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  // "€" is three bytes: a 4-byte limit keeps one of two
  EXPECT_EQ(cut_bytes("€€", 4), "€");
  EXPECT_EQ(cut_bytes("€€", 6), "€€");
  // "a" plus "€" needs four bytes, so a limit of 3 drops the whole "€" rather than keep part of
  // its sequence.
  EXPECT_EQ(cut_bytes("a€", 3), "a");
}

TEST(Text, TrimAndControlCharacters) {
  // trim also strips the trailing no-break space, not only ASCII whitespace.
  EXPECT_EQ(trim(" \t x y \u00a0"), "x y");
  EXPECT_TRUE(is_blank(" \n "));
  EXPECT_TRUE(has_control("a\x7f"));
  EXPECT_TRUE(has_control("a\u0085"));  // C1 control
  EXPECT_FALSE(has_control("tab-free é"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_TRUE(is_valid_utf8("ok é €"));
}

TEST(Time, UtcTextInMillisecondsAndMicroseconds) {
  EXPECT_EQ(format_utc_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_ms(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  // The leap day of 2000 exercises the century rule of the leap-year arithmetic.
  EXPECT_EQ(format_utc_ms(951'782'400'000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(format_utc_us(1'700'000'000'123'456), "2023-11-14T22:13:20.123456Z");
}

TEST(Json, DecodingMessagesNeverEchoTheValue) {
  struct Case {
    const char* json;
    const char* cleaned;
  };
  // Each cleaned message keeps the kind of error and the expected type but never the rejected
  // value, whether that is the token text or the number.
  const Case cases[] = {
      {R"("a-token-value")", "invalid type, expected u32"},
      {"-1", "invalid value, expected u32"},
      {"4294967296", "invalid value, expected u32"},
      {"1.5", "invalid type, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = json::decode<std::uint32_t>(json::Json::parse(c.json));
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(json::clean_decode_message(v.error().message), c.cleaned) << c.json;
  }
  EXPECT_EQ(json::clean_decode_message("missing field `x`"), "missing field `x`");
  // The number in an invalid length message is removed, while the expectation after the comma
  // stays.
  EXPECT_EQ(json::clean_decode_message("invalid length 2, expected struct X with 3 elements"),
            "invalid length, expected struct X with 3 elements");
  EXPECT_EQ(json::clean_decode_message("invalid type: map"), "invalid type");
}

TEST(Uuid, Version7IdsStayOrderedWithinOneMillisecond) {
  UuidV7Generator gen;
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    // Every call after the first in this millisecond bumps the counter. It starts at most at
    // 0x1FF, so at most 3,585 ids fit before the carry, and 5000 calls always reach it.
    auto id = gen.next(1'700'000'000'000);
    ASSERT_EQ(id.size(), 36u);
    // Position 14 is the version digit and position 19 the variant, which next() forces to binary
    // 10, giving 8, 9, a or b.
    EXPECT_EQ(id[14], '7');
    EXPECT_TRUE(std::string("89ab").find(id[19]) != std::string::npos);
    EXPECT_GT(id, prev);
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
  // past 4096 ids the counter borrows the next millisecond rather than break the order
  EXPECT_FALSE(prev.starts_with("018bcfe5-6800"));
  UuidV7Generator fresh;
  EXPECT_TRUE(fresh.next(1'700'000'000'000).starts_with("018bcfe5-6800"));
}

TEST(Semver, LenientReadingAndMinimum) {
  struct Case {
    const char* current;
    const char* minimum;
    bool met;
  };
  // The table expects a leading v, missing minor or patch parts, build metadata and surrounding
  // spaces to be accepted. A pre-release sorts below its release, and numeric pre-release parts
  // compare as numbers. Four parts, leading zeros, text or an empty string are never met.
  const Case cases[] = {
      {"2.0.4", "v2.0", true},
      {"2.0.4", "2.0.5-beta", false},
      {"2.0.4", "2.0.4-rc.1", true},
      {"2.0.4", "abc", false},
      {"2.0.4", "2", true},
      {"2.0.4", "2.0.4+build.7", true},
      {"2.0.4", " 2.0.4 ", true},
      {"2.0.4", "2.1", false},
      {"2.0.4-rc.2", "2.0.4-rc.10", false},
      {"2.0.4-beta", "2.0.4-alpha", true},
      {"2.0.4", "1.2.3.4", false},
      {"2.0.4", "01.0", false},
      {"2.0.4", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(meets_minimum(c.current, c.minimum), c.met) << c.current << " vs " << c.minimum;
}

TEST(Fs, AtomicWriteUsesTheTemporaryNameAndLeavesNothingOnFailure) {
  testing::TempDir dir;
  auto target = dir / "preferences.json";
  // The temporary file sits in the target's directory and is named with the process id.
  EXPECT_EQ(temp_path_for(target).filename().string(),
            "preferences.json." + std::to_string(::getpid()) + ".tmp");
  // atomic_write and read_file return a false value on success, so ASSERT_FALSE means no error.
  ASSERT_FALSE(atomic_write(target, "{}", 0600));
  std::string read;
  ASSERT_FALSE(read_file(target, read));
  EXPECT_EQ(read, "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode argument must reach the final file, not only the temporary one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // a target that is a directory: the rename fails, the temporary file must not stay
  auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_TRUE(atomic_write(blocked, "x"));
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(blocked)));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

TEST(Base64, StandardPaddedAndUrlSafeUnpadded) {
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  // The URL-safe form swaps + and / for - and _ and drops the padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(data_url("image/webp", "ab"), "data:image/webp;base64,YWI=");
  EXPECT_EQ(base64_decode("YWI="), "ab");
}

TEST(Notify, AWakeGivenWhileNobodyWaitsIsRemembered) {
  Notify n;
  n.notify();
  n.notify();  // collapses into the one permit
  // A zero timeout still takes the stored permit, and the second wait finds none.
  EXPECT_TRUE(n.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace quorvel::util
