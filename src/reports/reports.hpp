#pragma once
// The report collector: turns errors, the program's own warnings and the operational trail
// (target quorvel_diag) into DiagnosticReports that the report sender posts to the
// organisation. It sits behind the logger as its last output and does no input or output.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/logger.hpp"

namespace quorvel::reports {

// The logger's event vocabulary, which the collector reads.
using diag::Level;
using diag::Record;

inline constexpr std::size_t kMaxReports = 100;
inline constexpr std::uint32_t kMaxDiagnosticsEvents = 60;  // per run of the program
inline constexpr std::size_t kMaxReportMessageBytes = 1000;
inline constexpr std::size_t kMaxContextValueBytes = 300;
inline constexpr std::string_view kReportOs = "linux";

struct DiagnosticReport {
  std::string message;             // "diag: core: app started", "queue::store: ..."
  std::string level;               // "error" or "warning"
  nlohmann::ordered_json context;  // field name -> value, always with "os"
  std::int64_t occurred_at_ms = 0;
  bool operator==(const DiagnosticReport&) const = default;
};

// How the recording rules classify an event.
enum class Recording : std::uint8_t { Skip, Ordinary, Diagnostics };
Recording classify(Level level, std::string_view target);

// The report an event becomes (without the diagnostics cap, which is the buffer's).
DiagnosticReport compose_report(const Record& record, bool diagnostics_event);

// The report body object: {"level","message","context","occurredAt","appVersion"}.
nlohmann::ordered_json to_json(const DiagnosticReport& report, std::string_view app_version);

// A report waiting to be sent, with the identity it keeps while it waits.
struct WaitingReport {
  std::uint64_t id = 0;
  DiagnosticReport report;
};

// The reports waiting to be sent: first in, first out, at most 100; a full buffer drops its
// oldest. Safe from every thread; the lock is held only to append, copy or remove.
class ReportBuffer {
 public:
  // Applies the recording rules to one event that passed the filter; true when recorded.
  bool record(const Record& record);

  // Copies of up to `n` reports from the front (oldest first), left in place.
  std::vector<DiagnosticReport> front(std::size_t n) const;
  // The same with their identities, for the sender.
  std::vector<WaitingReport> oldest(std::size_t n) const;
  // Removes the reports of these identities that still wait. While a batch was out, a full
  // buffer may have dropped some of it and taken newer ones: those stay.
  void remove(std::vector<std::uint64_t> ids);
  // Removes up to `n` reports from the front.
  void remove_front(std::size_t n);
  std::size_t size() const;

 private:
  void push(DiagnosticReport report);

  mutable std::mutex mutex_;
  std::deque<WaitingReport> reports_;
  std::uint64_t next_id_ = 0;
  // Diagnostics events recorded so far; never reset, saturates at the cap.
  std::atomic<std::uint32_t> diagnostics_events_{0};
};

// Makes `buffer` the logger's report collector for the rest of the process.
void collect_reports_into(std::shared_ptr<ReportBuffer> buffer);

}  // namespace quorvel::reports
