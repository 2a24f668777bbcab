#!/usr/bin/env bash
# The headless bridge against hostile callers: every line gets one answer and the process
# stays up.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/bridge_suite.sh"

# <where> <depth>: one request line with `depth` nested arrays at `where`
request() {
  python3 - "$1" "$2" <<'PY'
import sys
where, depth = sys.argv[1], int(sys.argv[2])
deep = "[" * depth + "]" * depth
if where == "args":
    print('{"id":1,"cmd":"tracker_snapshot","args":' + deep + '}')
elif where == "args.request":
    print('{"id":1,"cmd":"tracker_start","args":{"request":' + deep + '}}')
else:
    print('{"id":' + deep + ',"cmd":"tracker_snapshot","args":{}}')
PY
}

stopped='{"state":"stopped","target":null,"startedAt":null,"nextCaptureAt":null,"lastCaptureAt":null}'
too_deep='"err":"the message nests deeper than 64 levels"'
alive='{"id":"alive","cmd":"tracker_snapshot","args":{}}'
# where, depth, the answer to the deep line. A value inside the request may nest 64 levels:
# args.request at 64 is 65 levels of the arguments.
while read -r where depth expected; do
  out=$( { request "$where" "$depth"; echo "$alive"; } | "${bridge_env[@]}" "$bridge" 2>"$tmp/stderr")
  rc=$?
  answers=$(grep -v '^{"event"' <<<"$out")
  check "$where x $depth: exit status" "0" "$rc"
  check "$where x $depth: one answer per line" "2" "$(wc -l <<<"$answers")"
  check "$where x $depth: the answer" "$expected" "$(head -1 <<<"$answers")"
  check "$where x $depth: still answering" "{\"id\":\"alive\",\"ok\":$stopped}" "$(tail -1 <<<"$answers")"
done <<EOF2
args 64 {"id":1,"ok":$stopped}
args 100000 {"id":1,$too_deep}
args.request 64 {"id":1,$too_deep}
args.request 100000 {"id":1,$too_deep}
id 64 {"id":$(python3 -c 'print("["*64+"]"*64)'),"ok":$stopped}
id 100000 {"id":null,$too_deep}
EOF2

# a line longer than any message is dropped whole, answered, and the next line is served
out=$( { python3 -c 'print("{\"id\":2,\"cmd\":\"tracker_snapshot\",\"args\":\"" + "x" * 2000000 + "\"}")'; echo "$alive"; } |
       "${bridge_env[@]}" "$bridge" 2>"$tmp/stderr")
check "a too long line" '{"id":null,"err":"the message is longer than 1048576 bytes"}' "$(head -1 <<<"$out")"
check "after a too long line" "{\"id\":\"alive\",\"ok\":$stopped}" "$(tail -1 <<<"$out")"

suite_end
