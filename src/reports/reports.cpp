#include "reports/reports.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"
#include "util/time.hpp"

namespace quorvel::reports {

using namespace diag;  // the logger's events are what the reports are made of
namespace {

constexpr std::string_view kLibPrefix = "quorvel_desktop_lib::";
// This module's own events (the sender's) never become reports.
constexpr std::string_view kOwnTarget = "quorvel_desktop_lib::diag";

std::string cut(std::string_view text, std::size_t max_bytes) {
  return std::string(util::cut_bytes(text, max_bytes));
}

nlohmann::ordered_json context_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Text>) {
          return cut(v.value, kMaxContextValueBytes);
        } else if constexpr (std::is_same_v<T, Debug>) {
          return cut(v.value, kMaxContextValueBytes);
        } else if constexpr (std::is_same_v<T, double>) {
          return cut(fmt::format("{}", v), kMaxContextValueBytes);
        } else {
          return v;  // integers and booleans keep their JSON type
        }
      },
      value);
}

}  // namespace

Recording classify(Level level, std::string_view target) {
  if (target == kDiagTarget)
    return level <= Level::Info ? Recording::Diagnostics : Recording::Ordinary;
  if (target.starts_with(kOwnTarget)) return Recording::Skip;
  if (level == Level::Error) return Recording::Ordinary;
  if (level == Level::Warn && target.starts_with(kLibTarget)) return Recording::Ordinary;
  return Recording::Skip;
}

DiagnosticReport compose_report(const Record& record, bool diagnostics_event) {
  DiagnosticReport report;
  std::string_view path = record.module_path.empty() ? record.target : record.module_path;
  if (path.starts_with(kLibPrefix)) path.remove_prefix(kLibPrefix.size());
  std::string message = diagnostics_event ? "diag: " : "";
  message += path;
  message += ": ";
  message += record.message;
  report.message = cut(message, kMaxReportMessageBytes);
  report.level = record.level == Level::Error ? "error" : "warning";
  report.context = nlohmann::ordered_json::object();
  for (const auto& field : record.fields)
    report.context[std::string(field.name)] = context_value(field.value);
  report.context["os"] = kReportOs;
  report.occurred_at_ms = record.time_us / 1000;
  return report;
}

nlohmann::ordered_json to_json(const DiagnosticReport& report, std::string_view app_version) {
  nlohmann::ordered_json j;
  j["level"] = report.level;
  j["message"] = report.message;
  if (!report.context.empty()) j["context"] = report.context;
  j["occurredAt"] = util::format_utc_ms(report.occurred_at_ms);
  j["appVersion"] = app_version;
  return j;
}

bool ReportBuffer::record(const Record& record) {
  const Recording kind = classify(record.level, record.target);
  if (kind == Recording::Skip) return false;
  if (kind == Recording::Diagnostics) {
    // the first 60 diagnostics events of a run are kept; the counter stops at the cap
    std::uint32_t seen = diagnostics_events_.load();
    do {
      if (seen >= kMaxDiagnosticsEvents) return false;
    } while (!diagnostics_events_.compare_exchange_weak(seen, seen + 1));
  }
  push(compose_report(record, kind == Recording::Diagnostics));
  return true;
}

void ReportBuffer::push(DiagnosticReport report) {
  std::lock_guard lock(mutex_);
  if (reports_.size() >= kMaxReports) reports_.pop_front();
  reports_.push_back({next_id_++, std::move(report)});
}

std::vector<DiagnosticReport> ReportBuffer::front(std::size_t n) const {
  std::vector<DiagnosticReport> out;
  for (auto& waiting : oldest(n)) out.push_back(std::move(waiting.report));
  return out;
}

std::vector<WaitingReport> ReportBuffer::oldest(std::size_t n) const {
  std::lock_guard lock(mutex_);
  n = std::min(n, reports_.size());
  return {reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void ReportBuffer::remove(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::lock_guard lock(mutex_);
  std::erase_if(reports_, [&](const WaitingReport& waiting) {
    return std::binary_search(ids.begin(), ids.end(), waiting.id);
  });
}

void ReportBuffer::remove_front(std::size_t n) {
  std::lock_guard lock(mutex_);
  n = std::min(n, reports_.size());
  reports_.erase(reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t ReportBuffer::size() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

void collect_reports_into(std::shared_ptr<ReportBuffer> buffer) {
  set_report_collector(
      [buffer = std::move(buffer)](const Record& record) { buffer->record(record); });
}

}  // namespace quorvel::reports
