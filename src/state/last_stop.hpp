#pragma once
// When and why tracking stopped last time, kept across starts of the program in
// "last-run.json" (data folder). Every start and every end of a run is written there; a run
// that was never seen to end (the program was killed, the computer lost power) is found so at
// the next start. The main screen asks once, after a sign-in, what the previous start of the
// program left; the answer belongs to the account that ran it and is given once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "util/fields.hpp"
#include "util/json.hpp"

namespace quorvel::state {

// A run as the file keeps it. "stoppedAt" and "reason" stay null while the run goes on;
// "reported" is set once the screen has shown it.
#define QUORVEL_RUN_RECORD(FIELD)                                           \
  FIELD(user_id, "userId", std::string, {})                                 \
  FIELD(organisation_id, "organisationId", std::string, {})                 \
  FIELD(started_at, "startedAt", std::int64_t, 0)                           \
  FIELD(stopped_at, "stoppedAt", std::optional<std::int64_t>, std::nullopt) \
  FIELD(reason, "reason", std::optional<std::string>, std::nullopt)         \
  FIELD(reported, "reported", bool, false)
struct RunRecord {
  QUORVEL_RUN_RECORD(QUORVEL_FIELD_MEMBER)
  bool operator==(const RunRecord&) const = default;
  QUORVEL_FIELDS(RunRecord, QUORVEL_RUN_RECORD, json::Absent::Refused)
};

// The answer of tracker_last_stop: why ("user", "task-change", "sign-out",
// "update-required", "quit", "captures-refused", "permissions", "account-change", or "ended"
// for a run the program did not see end), when, and when that run had started.
#define QUORVEL_LAST_STOP(FIELD)                  \
  FIELD(reason, "reason", std::string, {})        \
  FIELD(stopped_at, "stoppedAt", std::int64_t, 0) \
  FIELD(started_at, "startedAt", std::int64_t, 0)
struct LastStop {
  QUORVEL_LAST_STOP(QUORVEL_FIELD_MEMBER)
  bool operator==(const LastStop&) const = default;
  QUORVEL_FIELDS(LastStop, QUORVEL_LAST_STOP, json::Absent::Refused)
};
json::OrderedJson to_json(const LastStop& s);

// The reason given to a run that the file shows as still going at start-up.
inline constexpr std::string_view kEndedUnseen = "ended";

class LastStopStore {
 public:
  // The latest moment a run that never ended was seen at work (its last capture), if known.
  using LastSeen = std::function<std::optional<std::int64_t>(const RunRecord&)>;

  explicit LastStopStore(std::filesystem::path file);

  // At set-up, before any run of this start: what the previous start of the program left.
  // A record not yet shown becomes the answer of `take`.
  void load_previous(const LastSeen& last_seen);

  // A run started (no stop yet) or ended: written at once, the newest record winning.
  void record(const RunRecord& run);

  // The previous start's last stop, for this account only, once; marked shown in the file.
  std::optional<LastStop> take(const std::string& user_id, const std::string& organisation_id);

 private:
  void write(const RunRecord& run, std::uint64_t sequence);

  const std::filesystem::path file_;
  std::mutex mutex_;  // the members below
  std::optional<RunRecord> previous_;
  bool file_holds_previous_ = false;  // nothing of this start has been written yet
  std::uint64_t sequence_ = 0;
  std::mutex write_mutex_;  // the file alone, so that writes land in their order
  std::uint64_t written_ = 0;
};

}  // namespace quorvel::state
