#!/usr/bin/env bash
# A display that accepts the connection and never answers: tracker_start is refused within
# its bound (the reason in the log), and tracker_snapshot and tracker_stop sent after it are
# answered at once, before it; the bridge still ends when its input ends.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/bridge_suite.sh"

# an X display on TCP that takes connections and never says a word
python3 - "$tmp/display" <<'PY' &
import socket, sys
for n in range(50, 100):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", 6000 + n))
        break
    except OSError:
        s.close()
s.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(n))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    held.append(s.accept()[0])
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
display="127.0.0.1:$(cat "$tmp/display")"

mkfifo "$tmp/in" "$tmp/out"
env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_STATE_HOME="$tmp/state" DISPLAY="$display" "$bridge" <"$tmp/in" >"$tmp/out" 2>"$tmp/stderr" &
bridge_pid=$!
pids+=("$bridge_pid")
exec 3>"$tmp/in" 4<"$tmp/out"

answer() {  # <id> <seconds>: the next answer line, events skipped; "timeout" when none came
  local line
  while IFS= read -t "$2" -r line <&4; do
    case "$line" in '{"event"'*) continue ;; esac
    echo "$line"; return
  done
  echo timeout
}

echo '{"id":1,"cmd":"auth_set","args":{"auth":{"accessToken":"tok","expiresAt":1900000000000,"apiBaseUrl":"https://api.example.com","userId":"u1","organisationId":"o1","deviceId":"d1"}}}' >&3
check "signed in" '{"id":1,"ok":null}' "$(answer 1 20)"

echo '{"id":2,"cmd":"tracker_start","args":{"request":{"target":{"projectId":"p1","projectName":"Project","taskId":"t1","taskLabel":"Task"},"settings":{"captureIntervalMinMinutes":1,"captureIntervalMaxMinutes":5,"minActivityThreshold":0,"captureAllMonitors":false,"blurScreenshots":false,"minSupportedVersion":"2.0","configVersion":"c"},"consent":{"version":"1","acceptedAt":"2024-05-01T10:00:00.000Z"}}}}' >&3
sleep 0.5  # the start is waiting on the display now
echo '{"id":3,"cmd":"tracker_snapshot","args":{}}' >&3
echo '{"id":4,"cmd":"tracker_stop","args":{"reason":"user"}}' >&3
stopped='{"state":"stopped","target":null,"startedAt":null,"nextCaptureAt":null,"lastCaptureAt":null}'
check "the snapshot does not wait for the start" "{\"id\":3,\"ok\":$stopped}" "$(answer 3 3)"
check "the stop does not wait for the start" "{\"id\":4,\"ok\":$stopped}" "$(answer 4 3)"
check "the start is refused within its bound" \
  '{"id":2,"err":{"code":"INTERNAL","message":"the input hooks could not start"}}' "$(answer 2 20)"
check "the reason is logged" "yes" \
  "$(grep -qF 'the input hooks could not start reason="the input hooks did not start within 5000 ms"' "$tmp/stderr" && echo yes)"

exec 3>&- 4<&-
ended=no
for _ in $(seq 100); do kill -0 "$bridge_pid" 2>/dev/null || { ended=yes; break; }; sleep 0.1; done
check "the bridge ends when its input ends" "yes" "$ended"

suite_end
