#include "state/last_stop.hpp"

#include "diag/logger.hpp"
#include "util/fs.hpp"

namespace quorvel::state {
namespace {
constexpr diag::Logger kLog{"quorvel_desktop_lib::state::last_stop"};
}  // namespace

json::OrderedJson to_json(const LastStop& s) {
  return json::encode_fields(s);
}

LastStopStore::LastStopStore(std::filesystem::path file) : file_(std::move(file)) {}

void LastStopStore::load_previous(const LastSeen& last_seen) {
  std::string text;
  if (util::read_file(file_, text)) return;  // no run yet, or nothing readable
  auto parsed = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto run = parsed.is_discarded() ? std::nullopt : [&]() -> std::optional<RunRecord> {
    auto decoded = json::decode<RunRecord>(parsed);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }();
  if (!run || run->user_id.empty() || run->organisation_id.empty()) {
    kLog.warn("the last run's record is unreadable: ignored");
    return;
  }
  if (run->reported) return;
  if (!run->stopped_at) {
    // The program ended without stopping the run: killed, crashed or the power went. The last
    // capture is the last moment it is known to have worked.
    run->reason = std::string(kEndedUnseen);
    run->stopped_at = run->started_at;
    if (last_seen)
      if (auto seen = last_seen(*run); seen && *seen > run->started_at) run->stopped_at = seen;
  }
  if (!run->reason) run->reason = std::string(kEndedUnseen);
  std::lock_guard lock(mutex_);
  previous_ = std::move(run);
  file_holds_previous_ = true;
}

void LastStopStore::record(const RunRecord& run) {
  std::uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    file_holds_previous_ = false;
    sequence = ++sequence_;
  }
  write(run, sequence);
}

std::optional<LastStop> LastStopStore::take(const std::string& user_id,
                                            const std::string& organisation_id) {
  RunRecord shown;
  std::uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    if (!previous_ || previous_->user_id != user_id ||
        previous_->organisation_id != organisation_id)
      return std::nullopt;  // another account's run is not this one's to see
    shown = *std::exchange(previous_, std::nullopt);
    if (!file_holds_previous_) {
      return LastStop{*shown.reason, *shown.stopped_at, shown.started_at};
    }
    sequence = ++sequence_;
  }
  shown.reported = true;
  write(shown, sequence);
  return LastStop{*shown.reason, *shown.stopped_at, shown.started_at};
}

void LastStopStore::write(const RunRecord& run, std::uint64_t sequence) {
  std::lock_guard lock(write_mutex_);
  if (sequence < written_) return;  // a newer record is on disk already
  written_ = sequence;
  const std::string text = json::encode_fields(run).dump();
  if (auto ec = util::atomic_write(file_, text, 0600))
    kLog.warn("the last run could not be recorded", {{"kind", util::io_error_kind(ec)}});
}

}  // namespace quorvel::state
