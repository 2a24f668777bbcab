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

# Where the data folder cannot be made (a file stands in its place) there is nothing to share:
# the bridge starts without the lock, and the queue says it is unavailable.
blocked_env=(env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/blocked" XDG_CONFIG_HOME="$tmp/config"
             XDG_STATE_HOME="$tmp/state-blocked")
mkdir -p "$tmp/blocked" && : >"$tmp/blocked/com.quorvel.desktop"
sign_in='{"id":"a","cmd":"auth_set","args":{"auth":{"accessToken":"tok","expiresAt":1900000000000,"apiBaseUrl":"https://api.example.com","userId":"u1","organisationId":"o1","deviceId":"d1"}}}'
answer=$(printf '%s\n%s\n' "$sign_in" '{"id":"q","cmd":"queue_status","args":{}}' |
  timeout 20 "${blocked_env[@]}" "$bridge" 2>"$tmp/blocked.err" | grep -F '"id":"q"')
check "a bridge without a data folder starts; its queue is unavailable" \
  '{"id":"q","err":{"code":"INTERNAL","message":"the capture queue could not be opened; restart the app"}}' "$answer"
check "it logs that it runs without the lock" "yes" \
  "$(grep -rqF "starting without the data folder lock" "$tmp/state-blocked" "$tmp/blocked.err" && echo yes)"

suite_end
