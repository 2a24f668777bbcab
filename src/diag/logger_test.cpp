#include "diag/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace quorvel::diag {
namespace {

TEST(LogLine, LayoutOfTimeLevelTargetMessageAndFields) {
  Field fields[] = {{"version", "2.0.4"},
                    {"count", 3},
                    {"ok", true},
                    {"big", 18446744073709551615ull},
                    {"quoted", "a \"b\"\n"}};
  Record r{Level::Info,   "quorvel_diag", "quorvel_desktop_lib",
           "app started", fields,         1'700'000'000'123'456};
  EXPECT_EQ(format_line(r),
            "2023-11-14T22:13:20.123456Z  INFO quorvel_diag: app started version=\"2.0.4\" count=3 "
            "ok=true big=18446744073709551615 quoted=\"a \\\"b\\\"\\n\"\n");
  Record e{Level::Error, "t", "", "m", {}, 0};
  EXPECT_EQ(format_line(e), "1970-01-01T00:00:00.000000Z ERROR t: m\n");
  Record w{Level::Warn, "t", "", "m", {}, 0};
  EXPECT_TRUE(format_line(w).starts_with("1970-01-01T00:00:00.000000Z  WARN t: m"));
}

TEST(LogFilter, DefaultAndDirectives) {
  auto def = Filter::parse(kDefaultFilter);
  ASSERT_TRUE(def);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {Level::Debug, "quorvel_desktop_lib::queue", false},
      {Level::Info, "quorvel_desktop_lib::queue", true},
      {Level::Info, "quorvel_diag", true},
      {Level::Info, "hyper::client", false},
      {Level::Warn, "hyper::client", true},
      {Level::Error, "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(def->allows(c.level, c.target), c.passes) << c.target;

  auto custom = Filter::parse("error,quorvel_desktop_lib=info,quorvel_desktop_lib::queue=trace");
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->allows(Level::Trace, "quorvel_desktop_lib::queue::store"));  // longest prefix
  EXPECT_FALSE(custom->allows(Level::Debug, "quorvel_desktop_lib::engine"));
  EXPECT_FALSE(custom->allows(Level::Warn, "other"));
  EXPECT_FALSE(Filter::parse("quorvel=loud"));
  EXPECT_FALSE(Filter::parse(""));
}

TEST(LogFile, RotatesOnlyAboveFiveMebibytes) {
  for (auto [size, rotated] :
       {std::pair{kRotateAboveBytes, false}, std::pair{kRotateAboveBytes + 1, true}}) {
    testing::TempDir dir;
    {
      std::ofstream old(dir / "quorvel.log.1");
      old << "older";
      std::ofstream f(dir / "quorvel.log", std::ios::binary);
      f << std::string(size, 'x');
    }
    int fd = open_log_file(dir.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "line\n", 5), 5);
    ::close(fd);
    auto log_size = std::filesystem::file_size(dir / "quorvel.log");
    if (rotated) {
      EXPECT_EQ(log_size, 5u);
      EXPECT_EQ(std::filesystem::file_size(dir / "quorvel.log.1"), size);
    } else {
      EXPECT_EQ(log_size, size + 5);
      EXPECT_EQ(std::filesystem::file_size(dir / "quorvel.log.1"), 5u);  // "older" untouched
    }
  }
}

TEST(LogFile, CreatesTheDirectoryAndAnEmptyFile) {
  testing::TempDir dir;
  auto nested = dir / "a/b/com.quorvel.desktop";
  int fd = open_log_file(nested);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(nested / "quorvel.log"), 0u);
}

}  // namespace
}  // namespace quorvel::diag
