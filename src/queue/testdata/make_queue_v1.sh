#!/usr/bin/env bash
# Makes queue-v1/: a queue folder as the program of schema version 1 left it, with captures
# waiting in every resting state, for the test that upgrades a copy of it.
#   make_queue_v1.sh QUEUE_FEEDER OUT_DIR
# QUEUE_FEEDER must be built from a tree whose queue is at schema version 1 (commit 8b86167
# or older); a newer one writes the newer schema. Needs sqlite3.
set -euo pipefail
feeder=$1
out=$2
[ ! -e "$out" ] || { echo "$out exists" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Three small images per capture, different for each one.
ids=(pending-1 pending-2 retry-1 failed-1 done-1 other-user-1)
for id in "${ids[@]}"; do
  mkdir -p "$work/$id"
  for variant in original thumb tooltip; do
    printf 'RIFF %s %s image bytes\n' "$id" "$variant" >"$work/$id/$variant.webp"
  done
  user=user-1
  [ "$id" = other-user-1 ] && user=user-2
  printf '{"id":"%s","userId":"%s","organisationId":"org-1","projectId":"project-1","taskId":"task-1","images":"%s"}\n' \
    "$id" "$user" "$work/$id"
done | "$feeder" "$out" >"$work/answers"
if grep -v '"ok":true' "$work/answers"; then exit 1; fi

# Fixed times a little before the tests' clock (1 700 000 000 000 ms), and the states the
# uploader leaves behind.
sqlite3 "$out/queue.sqlite3" <<'SQL'
UPDATE captures SET captured_at = 1699990000000 + rowid * 60000,
                    created_at = 1699990000000 + rowid * 60000,
                    updated_at = 1699990000000 + rowid * 60000;
UPDATE captures SET task_id = NULL, custom_task_name = 'Reading', idle_seconds = NULL,
                    window_title = NULL, app_name = NULL WHERE id = 'pending-2';
UPDATE captures SET state = 'retry_waiting', attempts = 3, retry_at = 1700000600000,
                    last_error = 'server said 503' WHERE id = 'retry-1';
UPDATE captures SET state = 'failed', attempts = 1, last_error = 'refused (PROJECT_NOT_FOUND)'
                    WHERE id = 'failed-1';
UPDATE captures SET state = 'done', updated_at = 1699996400000, done_at = 1699996400000
                    WHERE id = 'done-1';
PRAGMA wal_checkpoint(TRUNCATE);
SQL
rm -f "$out/queue.sqlite3-wal" "$out/queue.sqlite3-shm"
echo "user_version $(sqlite3 "$out/queue.sqlite3" 'PRAGMA user_version')"
