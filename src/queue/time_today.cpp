#include "queue/time_today.hpp"

#include <limits>
#include <mutex>

#include "queue/store.hpp"

namespace quorvel::queue {
namespace {

constexpr std::string_view kTimeTodaySql =
    R"(SELECT COALESCE(SUM(interval_minutes), 0), COUNT(*) FROM captures
        WHERE user_id = ?1 AND organisation_id = ?2 AND captured_at >= ?3 AND state <> 'failed')";

QueueStoreError from_sql(const sql::SqlError& e) {
  return e.damaged() ? QueueStoreError::corrupt(e.message) : QueueStoreError::db(e.message);
}

}  // namespace

const char* const kTimeTodayIndexSql =
    "CREATE INDEX IF NOT EXISTS captures_user_org_time ON captures "
    "(user_id, organisation_id, captured_at, state, interval_minutes)";

json::OrderedJson to_json(const TimeToday& t) {
  json::OrderedJson j;
  j["minutes"] = t.minutes;
  j["captures"] = t.captures;
  return j;
}

StoreResult<TimeToday> sum_time_since(sql::Database& db, const std::string& user_id,
                                      const std::string& organisation_id, std::int64_t since) {
  auto s = db.prepare(kTimeTodaySql);
  if (!s) return std::unexpected(from_sql(s.error()));
  auto row = s->bind(1, user_id).bind(2, organisation_id).bind(3, since).step();
  if (!row) return std::unexpected(from_sql(row.error()));
  TimeToday out;
  if (*row == sql::Step::Row) {
    const std::int64_t minutes = s->int64(0);
    const std::int64_t count = s->int64(1);
    out.minutes = minutes < 0 ? 0 : static_cast<std::uint64_t>(minutes);
    out.captures = count > std::numeric_limits<std::uint32_t>::max()
                       ? std::numeric_limits<std::uint32_t>::max()
                       : static_cast<std::uint32_t>(count);
  }
  return out;
}

StoreResult<TimeToday> QueueStore::time_today(const std::string& user_id,
                                              const std::string& organisation_id,
                                              std::int64_t since) {
  std::lock_guard lock(mutex_);
  return sum_time_since(db_, user_id, organisation_id, since);
}

}  // namespace quorvel::queue
