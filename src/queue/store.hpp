#pragma once
// QueueStore: the durable capture queue. Every capture the engine produced stays here,
// three image files under images/<id>/ and one row in the `captures` table of
// queue.sqlite3, until the uploader has delivered it. The images are on disk and flushed
// before the row that names them exists; a crash in between leaves an orphan directory
// that the sweep at the next open removes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "queue/capture_queue.hpp"
#include "queue/sqlite.hpp"
#include "queue/store_error.hpp"
#include "util/clock.hpp"

namespace quorvel::queue {

inline constexpr std::int64_t kSchemaVersion = 2;
inline constexpr std::int64_t kKeepDoneMs = 86'400'000;  // uploaded captures stay 24 h
inline constexpr std::uint32_t kRecentMax = 500;

// The schema of version 1, executed as stored; later versions change it by steps of their
// own (store.cpp).
extern const char* const kSchemaSql;

class QueueStore final : public CaptureQueue {
 public:
  // Creates queue/ and queue/images/ (mode 0700), opens or creates queue.sqlite3 in WAL
  // mode with synchronous FULL, creates or upgrades the schema, puts interrupted uploads back to
  // pending, purges old uploaded captures and sweeps orphan image directories.
  static StoreResult<std::shared_ptr<QueueStore>> open(const std::filesystem::path& queue_dir,
                                                       std::shared_ptr<const Clock> clock);

  // --- CaptureQueue ---
  bool available() const override { return true; }
  // The images are written and flushed outside the lock; only the checks and the row's own
  // transaction hold the connection.
  StoreResult<CaptureSummary> insert(NewCapture capture) override;
  StoreResult<QueueStatus> status(const std::string& user_id) override;
  StoreResult<std::vector<CaptureSummary>> recent(const std::string& user_id,
                                                  const std::string& organisation_id,
                                                  const RecentCapturesQuery& query) override;
  StoreResult<std::string> image(const std::string& user_id,
                                 const std::string& capture_id) override;
  StoreResult<void> checkpoint() override;
  // Defined in time_today.cpp.
  StoreResult<TimeToday> time_today(const std::string& user_id, const std::string& organisation_id,
                                    std::int64_t since) override;

  // --- for the uploader ---
  StoreResult<std::optional<CaptureRecord>> get(const std::string& capture_id);
  // The oldest pending capture of the user and organisation, or the oldest retry_waiting
  // one whose retry time has come or lies beyond `horizon` (a clock set back).
  StoreResult<std::optional<CaptureRecord>> next_due(const std::string& user_id,
                                                     const std::string& organisation_id,
                                                     std::int64_t now, std::int64_t horizon);
  StoreResult<std::optional<std::int64_t>> earliest_retry(const std::string& user_id,
                                                          const std::string& organisation_id);
  // Moves to uploading and confirming are not flushed (a restart treats every sending state as
  // pending); every other state change is.
  StoreResult<void> set_state(const std::string& capture_id, CaptureState state);
  StoreResult<void> mark_retry(const std::string& capture_id, std::uint32_t attempts,
                               std::int64_t retry_at, const std::string& error);
  StoreResult<void> mark_done(const std::string& capture_id);
  StoreResult<void> mark_failed(const std::string& capture_id, const std::string& error);
  // Removes uploaded captures confirmed 24 h or more before `now`, rows then images.
  // Returns how many were selected.
  StoreResult<std::uint64_t> purge(std::int64_t now);

  // The outward shape of a record, its thumbnail read from disk (an empty Base64 part when
  // the file cannot be read).
  CaptureSummary summary_of(const CaptureRecord& record) const;
  // images/<id>/ and images/<id>/<variant>.<ext>
  std::filesystem::path capture_dir(const std::string& capture_id) const;
  std::filesystem::path image_path(const std::string& capture_id, ImageVariant variant,
                                   std::string_view content_type) const;

  QueueStore(std::filesystem::path images, sql::Database db, std::shared_ptr<const Clock> clock);

  // Runs after an insert's images are written and flushed, before they are put in place
  // (tests hold an insert there).
  void set_images_written_hook(std::function<void()> hook) { images_written_ = std::move(hook); }

 private:
  // One state-changing UPDATE; "not_found" when it changed no row. Flush::No commits it without
  // waiting for the disk (synchronous NORMAL for that one transaction).
  enum class Flush : bool { No, Yes };
  StoreResult<void> update(std::string_view sql, const std::function<void(sql::Statement&)>& bind,
                           Flush flush = Flush::Yes);
  StoreResult<void> write_images(const std::filesystem::path& dir, const NewCapture& capture);
  void sweep();

  std::filesystem::path images_;
  std::mutex mutex_;  // the one connection is used under it, never across file writes
  sql::Database db_;
  std::shared_ptr<const Clock> clock_;
  std::set<std::string> writing_;  // ids whose images are being written; under mutex_
  std::function<void()> images_written_;
};

// The files of a capture as written by an insert.
StoreResult<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace quorvel::queue
