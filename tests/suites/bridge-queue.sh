#!/usr/bin/env bash
# The queue commands through the headless bridge: without credentials queue_status answers
# zeros and null, captures_recent an empty list, capture_image NOT_FOUND; a damaged queue
# database is moved aside and the bridge still starts with a fresh queue.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/bridge_suite.sh"

run_bridge() {  # stdin: requests; stdout: answers
  XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state" "$bridge" 2>"$tmp/stderr"
}

out=$(printf '%s\n' \
  '{"id":1,"cmd":"queue_status"}' \
  '{"id":2,"cmd":"capture_image","args":{"id":"0190f0aa-capture"}}' \
  '{"id":3,"cmd":"captures_recent","args":{"query":{"projectId":"p1","since":0,"limit":10}}}' \
  '{"id":4,"cmd":"captures_recent","args":{"query":{"projectId":"p1","limit":10}}}' | run_bridge)
check_line "queue_status without credentials" \
  '{"id":1,"ok":{"pending":0,"uploading":0,"failed":0,"oldestPendingAt":null}}' "$out"
check_line "capture_image without credentials" \
  '{"id":2,"err":{"code":"NOT_FOUND","message":"capture not in the queue"}}' "$out"
check_line "captures_recent without credentials" '{"id":3,"ok":[]}' "$out"
check_line "captures_recent missing since" \
  '{"id":4,"err":{"code":"INVALID_ARGUMENT","message":"`query`: missing field `since`"}}' "$out"

queue="$tmp/data/com.quorvel.desktop/queue"
check_cmd "the queue database exists" test -f "$queue/queue.sqlite3"

# a damaged database: moved aside, a fresh queue opened, the bridge answers as before
head -c 8192 /dev/urandom >"$queue/queue.sqlite3"
rm -f "$queue/queue.sqlite3-wal" "$queue/queue.sqlite3-shm"
out=$(printf '%s\n' '{"id":5,"cmd":"queue_status"}' | run_bridge)
check_line "queue_status after a damaged database" \
  '{"id":5,"ok":{"pending":0,"uploading":0,"failed":0,"oldestPendingAt":null}}' "$out"
if ls -d "$tmp/data/com.quorvel.desktop/queue.broken-"[0-9]* >/dev/null 2>&1 &&
  grep -q 'the queue database was damaged: moved aside, starting a new queue' "$tmp/stderr"; then
  pass
else
  fail "damaged database not moved aside" "$(cat "$tmp/stderr")"
fi

suite_end
