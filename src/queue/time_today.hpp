#pragma once
// Today's tracked time, read from the local queue: the minutes of a user's captures in one
// organisation since a moment, without the captures the server refused for good (the
// organisation never counts those).
#include <cstdint>

#include "queue/sqlite.hpp"
#include "queue/store_error.hpp"
#include "util/json.hpp"

namespace quorvel::queue {

struct TimeToday {
  std::uint64_t minutes = 0;
  std::uint32_t captures = 0;
  bool operator==(const TimeToday&) const = default;
};
json::OrderedJson to_json(const TimeToday& t);

// The index the sum reads: a user's rows of one organisation by time, with the state and the
// interval in it, so the sum never visits the table. Safe to run on every open.
extern const char* const kTimeTodayIndexSql;

// The sum over the captures of `user_id` in `organisation_id` taken at or after `since`.
StoreResult<TimeToday> sum_time_since(sql::Database& db, const std::string& user_id,
                                      const std::string& organisation_id, std::int64_t since);

}  // namespace quorvel::queue
