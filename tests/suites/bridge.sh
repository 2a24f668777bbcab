#!/usr/bin/env bash
# The headless bridge, end to end: requests on standard input, answers on standard output.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bridge="$root/build/tools/bridge/quorvel-bridge"
[ -x "$bridge" ] || "$root/scripts/build" quorvel-bridge >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0

check() {  # <name> <expected line> <actual output>
  if grep -qxF -- "$2" <<<"$3"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1"; echo "  expected: $2"; echo "  got:"; sed 's/^/    /' <<<"$3"
  fi
}

bridge_run() {  # [NAME=value...]: extra environment
  env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_STATE_HOME="$tmp/state" "$@" "$bridge" 2>"$tmp/stderr"
}

out=$(printf '%s\n' \
  '{"id":1,"cmd":"tracker_start","args":{}}' \
  '{"id":2,"cmd":"tracker_teleport","args":{}}' \
  '{"id":"three","cmd":"tracker_stop","args":{"reason":"coffee"}}' \
  'not json' | bridge_run)
check "tracker_start without request" '{"id":1,"err":{"code":"INVALID_ARGUMENT","message":"`request` is required"}}' "$out"
check "unknown command is refused in plain text" '{"id":2,"err":"command tracker_teleport not found"}' "$out"
check "unknown stop reason" '{"id":"three","err":{"code":"INVALID_ARGUMENT","message":"`reason`: unknown variant, expected one of `user`, `task-change`, `sign-out`, `update-required`, `quit`"}}' "$out"
check "a line that is not a request" '{"id":null,"err":"the request is not {\"id\", \"cmd\", \"args\"}"}' "$out"
check "the log file has the first line" 'app started version="2.0.4"' \
  "$(sed -E 's/^[^ ]+ +INFO quorvel_diag: //' "$tmp/state/com.quorvel.desktop/quorvel.log")"

# permissions on Linux: nothing to grant; a request answers the report (and tells the
# interface), opening settings answers null
x11='{"platform":"LINUX","displayServer":"x11","items":[],"limitations":[],"ready":true,"restartRequired":false}'
out=$(printf '%s\n' \
  '{"id":1,"cmd":"permissions_get","args":{}}' \
  '{"id":2,"cmd":"permissions_request","args":{"kind":"accessibility"}}' \
  '{"id":3,"cmd":"permissions_open_settings","args":{"kind":"screen-recording"}}' | bridge_run DISPLAY=:9)
check "permissions_get on X11" "{\"id\":1,\"ok\":$x11}" "$out"
check "permissions_request answers the report" "{\"id\":2,\"ok\":$x11}" "$out"
check "permissions_request emits it" "{\"event\":\"quorvel://permissions\",\"payload\":$x11}" "$out"
check "permissions_open_settings" '{"id":3,"ok":null}' "$out"
out=$(echo '{"id":1,"cmd":"permissions_get","args":{}}' | bridge_run WAYLAND_DISPLAY=wayland-0 DISPLAY=:0)
# a Wayland session without compositor, bus or portal: nothing can be captured, so the
# screenshots item is unsupported and required, and tracking is blocked
check "permissions_get on Wayland" '{"id":1,"ok":{"platform":"LINUX","displayServer":"wayland","items":[{"kind":"screen-recording","state":"unsupported","required":true},{"kind":"input-monitoring","state":"denied","required":false}],"limitations":["input-counts","idle-time","active-window","tray"],"ready":false,"restartRequired":false,"desktop":"unknown","capabilities":[{"capability":"screenshots","status":"impossible","route":null,"nextStep":"Install the desktop portal (xdg-desktop-portal) with your desktop'"'"'s back end (xdg-desktop-portal-gnome, -kde or -wlr), then sign in again."},{"capability":"input-counts","status":"needs-permission","route":"input devices","nextStep":"Ask your administrator to add your account to the input group, then sign in again."},{"capability":"idle-time","status":"impossible","route":null,"nextStep":"Your desktop tells apps no idle time; captures are recorded without it."},{"capability":"active-window","status":"impossible","route":null,"nextStep":"Your desktop shows apps no other app'"'"'s window; captures are recorded without the window'"'"'s title and app."},{"capability":"tray","status":"impossible","route":null,"nextStep":"Your panel shows no tray icons (StatusNotifierItem); use the window instead."}]}}' "$out"

# no home and no XDG directories: the start fails with status 1 and says why
env -i PATH="$PATH" "$bridge" </dev/null 2>"$tmp/stderr"
rc=$?
check "exit status without directories" "1" "$rc"
check "the reason is logged" "yes" "$(grep -q 'ERROR quorvel_desktop_lib: the app could not start error=' "$tmp/stderr" && echo yes)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
