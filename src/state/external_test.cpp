/*
 * Tests the path from open_external to the opener and to the system opener beneath it. The allowed
 * cases show the normalised text the opener receives; every refusal maps to UrlNotAllowed with its
 * reason, reaches no opener and logs nothing. The process tests run a shell script as the opener
 * to see its arguments, standard streams and reaper thread. They read exit failures from the log,
 * since open returns before the program has ended.
 */
#include "state/external.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace quorvel::state {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

class RecordingOpener final : public UrlOpener {
 public:
  // Records the URL before deciding to fail, so a test sees every URL that reached it.
  ExternalResult<void> open(const std::string& url) override {
    opened.push_back(url);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<ExternalError> fail;
};

TEST(OpenExternal, AllowsOnlyHttpsPagesOfTheProductsHosts) {
  const std::string base = "https://quorvel.com/";
  // base has 20 characters, so 2028 letters make at_limit exactly 2048 characters; one more letter
  // is refused.
  const std::string at_limit = base + std::string(kMaxExternalUrlChars - base.size(), 'a');
  struct Case {
    std::string url;
    bool development;
    std::string expected;  // the text handed to the opener, or "URL not allowed: <reason>"
  };
  const Case cases[] = {
      {"https://app.quorvel.com/help/start?tab=1#top", false,
       "https://app.quorvel.com/help/start?tab=1#top"},
      {"https://quorvel.com", false, "https://quorvel.com/"},
      {"HTTPS://WWW.Quorvel.COM/Privacy/", false, "https://www.quorvel.com/Privacy/"},
      {"https://staging-app.quorvel.com/a b", false, "URL not allowed: unexpected characters"},
      {"https://staging.quorvel.com/a%20b", false, "https://staging.quorvel.com/a%20b"},
      {"http://app.quorvel.com/help/start?tab=1", false, "URL not allowed: https only"},
      {"https://app.quorvel.com:8443/help", false, "URL not allowed: port"},
      {"https://app.quorvel.com:443/help", false, "https://app.quorvel.com/help"},
      {"https://ana@app.quorvel.com/", false, "URL not allowed: user info"},
      {"https://:secret@app.quorvel.com/", false, "URL not allowed: user info"},
      {"mailto:help@quorvel.com", false, "URL not allowed: host"},
      {"ftp://app.quorvel.com/", false, "URL not allowed: scheme"},
      {"https://app.quorvel.com.example.net/", false, "URL not allowed: host"},
      {"https://evilapp.quorvel.com/", false, "URL not allowed: host"},
      {"https://notquorvel.com/", false, "URL not allowed: host"},
      {"https://quorvel.com@evil.example/", false, "URL not allowed: user info"},
      {"", false, "URL not allowed: empty or too long"},
      {at_limit, false, at_limit},
      {at_limit + "a", false, "URL not allowed: empty or too long"},
      {" https://quorvel.com/", false, "URL not allowed: unexpected characters"},
      {"https://quorvel.com/\t", false, "URL not allowed: unexpected characters"},
      {"https://quorvel.com\\help", false, "URL not allowed: unexpected characters"},
      {"https://quorvel.com/\xc2\xa0", false,
       "URL not allowed: unexpected characters"},  // no-break space
      {"https://quorvel.com/\xc2\x85", false,
       "URL not allowed: unexpected characters"},  // C1 control
      {"quorvel.com/help", false, "URL not allowed: not a URL"},
      {"https://quorvel.com:99999/", false, "URL not allowed: not a URL"},
      {"javascript:alert(1)", false, "URL not allowed: host"},
      {"http://localhost:5173/", false, "URL not allowed: https only"},
      {"http://localhost:5173/", true, "http://localhost:5173/"},
      {"http://localhost", true, "http://localhost/"},
      {"http://127.0.0.1/", false, "URL not allowed: https only"},
      {"http://127.0.0.1/", true, "URL not allowed: https only"},
      {"https://localhost/", true, "URL not allowed: host"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the 2048-character cases stay readable in failure output.
    SCOPED_TRACE(c.url.substr(0, 80) + (c.development ? " (development)" : ""));
    // A fresh opener and log capture for each case keep one case's calls and logs out of the next.
    RecordingOpener opener;
    LogCapture logs;
    auto result = open_external(c.url, c.development, opener);
    if (c.expected.starts_with("URL not allowed")) {
      ASSERT_FALSE(result.has_value());
      // to_bridge formats the NotAllowed row with the reason, which gives the expected "URL not
      // allowed: <reason>" text.
      EXPECT_EQ(to_bridge(result.error()), BridgeError(ErrorCode::UrlNotAllowed, c.expected));
      EXPECT_TRUE(opener.opened.empty());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.expected});
    }
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST(OpenExternal, TheOpenersErrorIsTheAnswer) {
  RecordingOpener opener;
  opener.fail = ExternalError(ExternalError::Kind::OpenFailed, "not_found");
  auto result = open_external("https://app.quorvel.com/", false, opener);
  ASSERT_FALSE(result.has_value());
  // open_external returns the opener's error as it is, without wrapping it.
  EXPECT_EQ(result.error(), *opener.fail);
}

// A stand-in for xdg-open: records its arguments and where its standard streams go, waits
// until the reaper thread is named, then exits with the status it was given.
fs::path fake_opener(const testing::TempDir& dir, const std::string& exit_with) {
  const auto script = dir / "fake-open";
  // The script writes its argument count, its first argument and the targets of descriptors 0 to 2
  // beside itself. It then polls its parent's thread names up to 200 times at 0.05 s, about 10 s,
  // before exiting.
  std::ofstream(script)
      << "#!/bin/sh\n"
      << "d=$(dirname \"$0\")\n"
      << "printf '%s' \"$#\" > \"$d/argc\"\n"
      << "printf '%s' \"$1\" > \"$d/argv1\"\n"
      << "s=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
      << "printf '%s' \"$s\" > \"$d/streams\"\n"
      << "for i in $(seq 200); do\n"
      << "  if grep -qx quorvel-opener /proc/$PPID/task/*/comm 2>/dev/null; then\n"
      << "    echo named > \"$d/reaper\"; break; fi\n"
      << "  sleep 0.05\n"
      << "done\n"
      << "echo noise; echo noise >&2\n"
      << exit_with << "\n";
  // owner_all makes the script executable for the test's user.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string read(const fs::path& p) {
  std::string text;
  // read_file returns an error; a failed read is reported, and whatever text holds is still
  // returned.
  EXPECT_FALSE(util::read_file(p, text)) << p;
  return text;
}

TEST(SystemOpener, StartsTheOpenerWithoutAShellAndReapsIt) {
  testing::TempDir dir;
  const auto script = fake_opener(dir, "exit 3");
  // The target carries shell substitutions, which create the pwned files only if a shell
  // interprets the argument.
  const std::string target = "https://quorvel.com/?a=1&b=$(touch pwned);`touch pwned2` x";
  LogCapture logs;
  // open succeeds although the script exits 3: the exit status reaches only the log, and later,
  // hence the wait.
  ASSERT_FALSE(SystemOpener(script.string()).open(target));
  ASSERT_TRUE(logs.wait_for("the URL opener exited with an error"));

  EXPECT_EQ(read(dir / "argc"), "1");
  EXPECT_EQ(read(dir / "argv1"), target);
  EXPECT_EQ(read(dir / "streams"), "/dev/null /dev/null /dev/null");
  EXPECT_EQ(read(dir / "reaper"), "named\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  // Checks the working directory as well as the script's folder.
  EXPECT_FALSE(fs::exists("pwned"));
  auto warnings = logs.with_message("the URL opener exited with an error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorvel_desktop_lib::state::unix");
  EXPECT_EQ(warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{{"code", "3"}}));
}

TEST(SystemOpener, AnOpenerEndedBySignalIsReportedWithoutACode) {
  testing::TempDir dir;
  // kill -9 ends the shell by a signal, so there is no exit code to log.
  const auto script = fake_opener(dir, "kill -9 $$");
  LogCapture logs;
  ASSERT_FALSE(SystemOpener(script.string()).open("https://quorvel.com/"));
  ASSERT_TRUE(logs.wait_for("the URL opener exited with an error"));
  EXPECT_TRUE(logs.with_message("the URL opener exited with an error")[0].fields.empty());
}

TEST(SystemUrlOpener, AnOpenerThatCannotStartIsAnInternalError) {
  testing::TempDir dir;
  LogCapture logs;
  // Nothing exists at this path, so starting fails with kind not_found, which only the log
  // carries; the answer has the fixed Internal text.
  SystemUrlOpener opener(SystemOpener((dir / "no-such-opener").string()));
  auto result = opener.open("https://quorvel.com/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_bridge(result.error()),
            BridgeError(ErrorCode::Internal, "could not open the default browser"));
  auto warnings = logs.with_message("could not open the browser");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorvel_desktop_lib::state::external");
  EXPECT_EQ(warnings[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"kind", "not_found"}}));
}

}  // namespace
}  // namespace quorvel::state
