/*
 * Tests the text cleaners, the API origin filter, the install-id loader and the caching service
 * behind the app record. The pure helpers are checked case by case against fixed inputs. The
 * install-id and service tests work in temporary directories and swap in fake entropy and
 * host-name sources through AppInfoSources. Log capture shows which inputs produce warnings and
 * confirms that the override value never appears in them.
 */
#include "state/app_info.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace quorvel::state {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

TEST(AppInfoText, CleaningJoinsWordsAndCutsWithoutTrailingSpace) {
  // 119 'a', one space and 10 'b' make 130 characters, so a cut at 120 ends on the space, which is
  // then dropped as trailing white space.
  const std::string long_name = std::string(119, 'a') + " " + std::string(10, 'b');  // 130 chars
  const std::string long_word = std::string(130, 'c');
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The cases cover runs of spaces and tabs joined into one space, ASCII control bytes treated as
  // separators, Unicode white space (NEL, em space) splitting words while é survives, the length
  // cut, and input made only of white space.
  const Case cases[] = {
      {"Ana's  \tMacBook", 120, "Ana's MacBook"},
      {"  lead\x01trail\x7f ", 120, "lead trail"},
      {"caf\xc3\xa9\xc2\x85"
       "bar\xe2\x80\x83x",
       120, "caf\xc3\xa9 bar x"},               // NEL and an em space
      {long_name, 120, std::string(119, 'a')},  // the 120th character is the space
      {long_word, 120, std::string(120, 'c')},
      {"\t \n", 120, ""},
  };
  // Streaming the input into the assertion labels a failing case with the string that produced it.
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, c.max), c.out) << c.in;
}

TEST(AppInfoText, HostNameFallbacks) {
  EXPECT_EQ(hostname_from("ana-laptop.local"), "ana-laptop");
  // The surrounding white space is trimmed and only one trailing ".local" is removed, so a doubled
  // suffix keeps its inner one.
  EXPECT_EQ(hostname_from(" box.local.local\n"), "box.local");
  EXPECT_EQ(hostname_from("BOX.LOCAL"), "BOX.LOCAL");  // the ending is case-sensitive
  // Removing the suffix can leave an empty name, which falls back to "unknown" like blank input.
  EXPECT_EQ(hostname_from(".local"), "unknown");
  EXPECT_EQ(hostname_from("  "), "unknown");
  // Invalid UTF-8 leaves nothing after cleaning, so it takes the same fallback as a missing name.
  EXPECT_EQ(hostname_from("bad\xff"), "unknown");
  EXPECT_EQ(hostname_from(std::nullopt), "unknown");
}

TEST(AppInfoText, OsVersionFromOsRelease) {
  struct Case {
    const char* os_release;
    const char* out;
  };
  // PRETTY_NAME wins when present. NAME and VERSION_ID are joined with a space. Single quotes work
  // like double quotes. A blank PRETTY_NAME falls through, and backslash escapes inside quotes are
  // undone. A file without the keys, or with invalid UTF-8, yields "Linux".
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"  \"\nNAME=\"My \\\"OS\\\"\"\nVERSION_ID=1\n", "My \"OS\" 1"},
      {"# nothing useful\nID=x\n", "Linux"},
      {"PRETTY_NAME=\"\xff\"\n", "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from(c.os_release), c.out) << c.os_release;
  EXPECT_EQ(os_version_from(std::nullopt), "Linux");
  // Unquoted values are accepted, and the result is cut to 80 characters.
  EXPECT_EQ(os_version_from("PRETTY_NAME=" + std::string(100, 'x')), std::string(80, 'x'));
}

TEST(ApiOriginOverride, OnlyBareHttpOriginsInDevelopmentBuilds) {
  struct Case {
    const char* channel;
    std::optional<std::string> value;
    std::optional<std::string> origin;
    const char* warning;  // nullptr: none
  };
  const char* kNotUrl = "QUORVEL_API_URL is not a URL; ignored";
  const char* kNotOrigin = "QUORVEL_API_URL is not an http(s) origin; ignored";
  // The stable channel drops even a well-formed value, silently. In development channels the value
  // is trimmed and the host lowercased, and the default port (80 for http) and a lone trailing
  // slash are dropped. A path, user info, an empty query, a fragment or another scheme makes the
  // value "not an origin". Unparseable text gets a different warning, and blank text is ignored
  // without one.
  const Case cases[] = {
      {"stable", "https://localhost:8443/", std::nullopt, nullptr},
      {"beta", std::nullopt, std::nullopt, nullptr},
      {"beta", "https://localhost:8443/", "https://localhost:8443", nullptr},
      {"staging", " http://127.0.0.1:8787 ", "http://127.0.0.1:8787", nullptr},
      {"beta", "http://LocalHost:80/", "http://localhost", nullptr},
      {"beta", "https://localhost:8443/api", std::nullopt, kNotOrigin},
      {"beta", "https://dev@localhost:8443/", std::nullopt, kNotOrigin},
      {"beta", "https://localhost/?", std::nullopt, kNotOrigin},
      {"beta", "https://localhost/#top", std::nullopt, kNotOrigin},
      {"beta", "ftp://localhost/", std::nullopt, kNotOrigin},
      {"beta", "not a url", std::nullopt, kNotUrl},
      {"beta", "   ", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.value.value_or("(unset)"));
    LogCapture logs;
    EXPECT_EQ(api_origin_override(c.channel, c.value), c.origin);
    auto events = logs.events();
    if (c.warning) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.warning);
      // The warning carries no fields, so the rejected value is never written to the log.
      EXPECT_TRUE(events[0].fields.empty());  // never the value
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(InstallId, AValidFileIsKeptAsItIs) {
  testing::TempDir dir;
  const auto file = dir / "install-id";
  // The file holds a valid id followed by a line end; reading strips the line end, and the file
  // itself is left as written.
  std::ofstream(file) << "Abc-def_0123456789xyz\n";
  LogCapture logs;
  // No entropy source is needed when the file is valid, so a null one is passed.
  EXPECT_EQ(load_install_id(file, nullptr), "Abc-def_0123456789xyz");
  std::string text;
  ASSERT_FALSE(util::read_file(file, text));
  EXPECT_EQ(text, "Abc-def_0123456789xyz\n");
  EXPECT_TRUE(logs.events().empty());
}

TEST(InstallId, InvalidOrUnreadableFilesAreReplaced) {
  struct Case {
    std::string content;
    const char* warning;
  };
  // Ids that are too short or too long, or that contain '+' or '=' (outside the URL-safe unpadded
  // alphabet), count as invalid. Bytes that are not UTF-8 count as unreadable instead, with their
  // own warning.
  const Case cases[] = {
      {"abcdefg", "the install id file is invalid; making a new one"},
      {std::string(65, 'a'), "the install id file is invalid; making a new one"},
      {"abcd+efgh", "the install id file is invalid; making a new one"},
      {"abcdefgh=", "the install id file is invalid; making a new one"},
      {"abcdefgh\xff", "could not read the install id; making a new one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::TempDir dir;
    const auto file = dir / "install-id";
    std::ofstream(file) << c.content;
    LogCapture logs;
    auto id = load_install_id(file, nullptr);
    ASSERT_TRUE(id.has_value());
    // 22 characters of unpadded Base64 carry 16 bytes.
    EXPECT_EQ(id->size(), 22u);
    EXPECT_TRUE(is_valid_install_id(*id));
    std::string text;
    ASSERT_FALSE(util::read_file(file, text));
    // A replacement id is written without the trailing line end that a hand-written file may have.
    EXPECT_EQ(text, *id);  // no line end
    EXPECT_EQ(logs.with_message(c.warning).size(), 1u);
  }
}

TEST(InstallId, NewIdsComeFromTheSystemRandomSourceAndFailuresAreErrors) {
  testing::TempDir dir;
  LogCapture logs;
  // The "new" directory does not exist yet, so the loader must create it before saving.
  auto a = load_install_id(dir / "new/a", nullptr);
  auto b = load_install_id(dir / "new/b", nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // The two ids come from separate draws of the system source, so they differ.
  EXPECT_TRUE(logs.events().empty());  // a missing file is replaced silently

  // Fixed bytes show the encoding: URL-safe Base64 without padding.
  auto fixed = [](std::span<unsigned char> out) {
    for (auto& byte : out) byte = 0xFB;
    return true;
  };
  // Every byte is the same, so the output shows the URL-safe characters '-' and '_' in place of
  // '+' and '/', and no '=' padding.
  EXPECT_EQ(load_install_id(dir / "fixed", fixed), "-_v7-_v7-_v7-_v7-_v7-w");

  auto none = [](std::span<unsigned char>) { return false; };
  auto r = load_install_id(dir / "none", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_bridge(r.error()),
            BridgeError(ErrorCode::Internal, "no randomness for the install id"));
  // When randomness fails, nothing is written, so a later call tries again from scratch.
  EXPECT_FALSE(fs::exists(dir / "none"));

  // A directory at the file's path cannot be read as an id and cannot be replaced, which surfaces
  // as the Write kind.
  fs::create_directories(dir / "blocked");  // neither readable as a file nor replaceable
  r = load_install_id(dir / "blocked", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_bridge(r.error()),
            BridgeError(ErrorCode::Internal, "could not save the install id"));
}

TEST(AppInfoService, ComputedOnceAndCachedButFailuresAreRetried) {
  testing::TempDir dir;
  fs::create_directories(dir / "etc");
  std::ofstream(dir / "etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  // The entropy fake fills fixed bytes but reports failure until this flag is set, which lets one
  // service see a failure and then a success.
  bool random_works = false;
  AppInfoSources sources;
  sources.os_release = dir / "etc/os-release";
  sources.host_name = [] { return std::optional<std::string>("ana-laptop.local"); };
  sources.entropy = [&](std::span<unsigned char> out) {
    for (auto& byte : out) byte = 7;
    return random_works;
  };
  // The channel is stable, so the override passed here is dropped and apiOriginOverride comes out
  // null.
  AppInfoService service("2.0.4", "stable", dir / "data", "https://localhost:8443/", sources);

  auto failed = service.get();
  ASSERT_FALSE(failed.has_value());
  // The first call fails on the install id; the failure is not cached, so the next call computes
  // again.
  EXPECT_EQ(failed.error().display(), "no randomness for the install id");

  random_works = true;
  auto info = service.get();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(
      to_json(*info).dump(),
      R"x({"version":"2.0.4","osVersion":"Debian GNU/Linux 12 (bookworm)","hostname":"ana-laptop",)x"
      R"x("installId":"BwcHBwcHBwcHBwcHBwcHBw","arch":")x" +
          std::string(build_arch()) +
          R"x(","channel":"stable","apiOriginOverride":null,"updateRolledBack":null,)x"
          R"x("managedBySystem":false})x");

  // Deleting the saved id shows that later calls answer from the cache without touching the disk,
  // and that they do not write the file again.
  fs::remove(dir / "data/install-id");  // the file is read once per run
  EXPECT_EQ(service.get(), info);
  EXPECT_FALSE(fs::exists(dir / "data/install-id"));

  // an update that did not start here and was rolled back, for the about screen
  AppInfoService after_roll_back("2.0.4", "stable", dir / "data", std::nullopt, sources, "2.1.0");
  auto rolled = after_roll_back.get();
  ASSERT_TRUE(rolled.has_value());
  EXPECT_EQ(to_json(*rolled)["updateRolledBack"], "2.1.0");

  // a copy of the system's package: the about screen leaves updates to the package manager
  AppInfoService packaged("2.0.4", "stable", dir / "data", std::nullopt, sources, std::nullopt,
                          true);
  // The dereference relies on get succeeding: the data directory already holds a valid id from the
  // earlier calls.
  EXPECT_EQ(to_json(*packaged.get())["managedBySystem"], true);
}

}  // namespace
}  // namespace quorvel::state
