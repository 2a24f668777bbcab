#include "reports/reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::reports {

using namespace diag;  // the logger's events are what the reports are made of
namespace {

constexpr std::int64_t kAt = 1'700'000'000'123'456;

Record event(Level level, std::string_view target, std::string_view module_path,
             std::string_view message, std::span<const Field> fields = {}) {
  return Record{level, target, module_path, message, fields, kAt};
}

TEST(ReportCollector, RecordingRulesByTargetAndLevel) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view module_path;
    std::optional<std::string> message;  // nullopt: not recorded
    std::string_view level_text;
  };
  const std::vector<Case> cases = {
      // a library's warning stays in the log; its error is reported with its path untouched
      {Level::Warn, "hyper::client", "hyper::client", std::nullopt, ""},
      {Level::Error, "hyper::client", "hyper::client", "hyper::client: it broke", "error"},
      {Level::Error, "rustls", "", "rustls: it broke", "error"},
      // the program's own warnings and errors, without the crate prefix
      {Level::Warn, "quorvel_desktop_lib::queue::store", "quorvel_desktop_lib::queue::store",
       "queue::store: it broke", "warning"},
      {Level::Error, "quorvel_desktop_lib", "quorvel_desktop_lib", "quorvel_desktop_lib: it broke",
       "error"},
      {Level::Info, "quorvel_desktop_lib::queue", "quorvel_desktop_lib::queue", std::nullopt, ""},
      // the operational trail keeps the emitting module's path
      {Level::Info, "quorvel_diag", "quorvel_desktop_lib::engine", "diag: engine: it broke",
       "warning"},
      {Level::Debug, "quorvel_diag", "", "diag: quorvel_diag: it broke", "warning"},
      // a warning under the diagnostics target is ordinary: no "diag: " prefix
      {Level::Warn, "quorvel_diag", "quorvel_desktop_lib::engine", "engine: it broke", "warning"},
      {Level::Error, "quorvel_diag", "quorvel_desktop_lib::engine", "engine: it broke", "error"},
      // the sender's own events never become reports, not even its errors
      {Level::Debug, "quorvel_desktop_lib::diag", "quorvel_desktop_lib::diag", std::nullopt, ""},
      {Level::Error, "quorvel_desktop_lib::diag::sender", "quorvel_desktop_lib::diag::sender",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(level_name(c.level)));
    ReportBuffer buffer;
    const bool recorded = buffer.record(event(c.level, c.target, c.module_path, "it broke"));
    ASSERT_EQ(recorded, c.message.has_value());
    if (!recorded) {
      EXPECT_EQ(buffer.size(), 0u);
      continue;
    }
    auto reports = buffer.front(5);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, *c.message);
    EXPECT_EQ(reports[0].level, c.level_text);
    EXPECT_EQ(reports[0].occurred_at_ms, kAt / 1000);
  }
}

TEST(ReportCollector, AppStartedWithVersionAndOsAndItsWireForm) {
  ReportBuffer buffer;
  Field fields[] = {{"version", "2.0.4"}};
  ASSERT_TRUE(buffer.record(
      event(Level::Info, kDiagTarget, "quorvel_desktop_lib::core", "app started", fields)));
  auto report = buffer.front(1).at(0);
  EXPECT_EQ(report.message, "diag: core: app started");
  EXPECT_EQ(report.level, "warning");
  EXPECT_EQ(report.context.dump(), R"({"version":"2.0.4","os":"linux"})");
  EXPECT_EQ(to_json(report, "2.0.4").dump(),
            R"({"level":"warning","message":"diag: core: app started",)"
            R"("context":{"version":"2.0.4","os":"linux"},)"
            R"("occurredAt":"2023-11-14T22:13:20.123Z","appVersion":"2.0.4"})");
}

TEST(ReportCollector, ContextValuesByTypeAndOsReplacesAField) {
  ReportBuffer buffer;
  const std::string long_text = std::string(299, 'a') + "\xc3\xa9";  // é straddles byte 300
  Field fields[] = {{"text", long_text}, {"signed", -5},          {"unsigned", 7u}, {"flag", true},
                    {"ratio", 0.5},      {"why", Debug{"Io(5)"}}, {"os", "macos"}};
  ASSERT_TRUE(buffer.record(event(Level::Error, "quorvel_desktop_lib::queue::uploader",
                                  "quorvel_desktop_lib::queue::uploader", "x", fields)));
  const auto context = buffer.front(1).at(0).context;
  EXPECT_EQ(context["text"], std::string(299, 'a'));
  EXPECT_EQ(context["signed"], -5);
  EXPECT_TRUE(context["unsigned"].is_number_unsigned());
  EXPECT_EQ(context["flag"], true);
  EXPECT_EQ(context["ratio"], "0.5");
  EXPECT_EQ(context["why"], "Io(5)");
  EXPECT_EQ(context["os"], "linux");
  EXPECT_EQ(context.size(), 7u);
}

TEST(ReportCollector, MessageCutAtACharacterBoundaryAt1000Bytes) {
  ReportBuffer buffer;
  // "engine: " is 8 bytes; a 3-byte character straddles the limit
  const std::string message = std::string(990, 'm') + "\xe2\x82\xac\xe2\x82\xac";
  ASSERT_TRUE(buffer.record(
      event(Level::Warn, "quorvel_desktop_lib::engine", "quorvel_desktop_lib::engine", message)));
  const auto report = buffer.front(1).at(0);
  EXPECT_EQ(report.message.size(), 998u);  // 8 + 990: the euro signs do not fit
  EXPECT_EQ(report.message, "engine: " + std::string(990, 'm'));
}

TEST(ReportCollector, The61stDiagnosticsEventIsDroppedButErrorsGoOn) {
  ReportBuffer buffer;
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(buffer.record(
        event(Level::Info, kDiagTarget, "quorvel_desktop_lib::engine", "capture queued")));
  EXPECT_FALSE(buffer.record(
      event(Level::Info, kDiagTarget, "quorvel_desktop_lib::engine", "capture queued")));
  EXPECT_EQ(buffer.size(), 60u);
  // the cap is never reset, even after reports are sent
  buffer.remove_front(60);
  EXPECT_FALSE(buffer.record(event(Level::Info, kDiagTarget, "", "capture queued")));
  EXPECT_TRUE(buffer.record(
      event(Level::Warn, "quorvel_desktop_lib::engine", "quorvel_desktop_lib::engine", "w")));
  EXPECT_TRUE(buffer.record(event(Level::Error, "other", "", "e")));
  EXPECT_EQ(buffer.size(), 2u);
}

TEST(ReportCollector, AFullBufferDropsItsOldest) {
  ReportBuffer buffer;
  for (int i = 0; i < 100; ++i) {
    const std::string message = "error " + std::to_string(i);
    ASSERT_TRUE(buffer.record(event(Level::Error, "lib", "", message)));
  }
  ASSERT_TRUE(buffer.record(event(Level::Error, "lib", "", "error 100")));
  EXPECT_EQ(buffer.size(), 100u);
  auto all = buffer.front(200);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().message, "lib: error 1");
  EXPECT_EQ(all.back().message, "lib: error 100");
  buffer.remove_front(500);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReportCollector, HookedBehindTheLogger) {
  init(std::nullopt, "2.0.4");
  auto buffer = std::make_shared<ReportBuffer>();
  collect_reports_into(buffer);
  constexpr Logger kCore{"quorvel_desktop_lib::core"};
  kCore.diag("app started", {{"version", "2.0.4"}});
  kCore.debug("filtered out before the collector");
  kCore.info("written to the log only");
  set_report_collector(nullptr);
  auto reports = buffer->front(10);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "diag: core: app started");
}

}  // namespace
}  // namespace quorvel::reports
