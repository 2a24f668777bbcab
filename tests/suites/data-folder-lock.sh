#!/usr/bin/env bash
# One core per data folder: a second bridge on the same folder refuses, says who holds it,
# and touches nothing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/bridge_suite.sh"

stopped='{"state":"stopped","target":null,"startedAt":null,"nextCaptureAt":null,"lastCaptureAt":null}'
alive='{"id":"alive","cmd":"tracker_snapshot","args":{}}'

mkfifo "$tmp/in" "$tmp/out"
"${bridge_env[@]}" "$bridge" <"$tmp/in" >"$tmp/out" 2>"$tmp/first.err" &
first=$!
pids+=("$first")
exec 3>"$tmp/in" 4<"$tmp/out"
echo "$alive" >&3
IFS= read -t 20 -r line <&4
check "the first bridge answers" "{\"id\":\"alive\",\"ok\":$stopped}" "$line"
listing() { find "$tmp/data" "$tmp/state" -printf '%p %s %T@\n' | sort; }
before=$(listing)
"${bridge_env[@]}" "$bridge" </dev/null >"$tmp/second.out" 2>"$tmp/second.err"
check "the second bridge exits with status 1" "1" "$?"
check "the second bridge says why" "yes" \
  "$(grep -qF "the data folder $tmp/data/com.quorvel.desktop is in use by another Quorvel (process $first)" "$tmp/second.err" && echo yes)"
check "the second bridge answers nothing" "" "$(cat "$tmp/second.out")"
check "the second bridge touched nothing" "$before" "$(listing)"
echo "$alive" >&3
IFS= read -t 20 -r line <&4
check "the first bridge goes on" "{\"id\":\"alive\",\"ok\":$stopped}" "$line"
exec 3>&- 4<&-
wait "$first"
check "the first bridge ends cleanly" "0" "$?"

suite_end
