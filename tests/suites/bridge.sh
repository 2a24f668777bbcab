#!/usr/bin/env bash
# The headless bridge, end to end: requests on standard input, answers on standard output.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/bridge_suite.sh"

bridge_run() {  # [NAME=value...]: extra environment
  "${bridge_env[@]}" "$@" "$bridge" 2>"$tmp/stderr"
}

out=$(printf '%s\n' \
  '{"id":1,"cmd":"tracker_start","args":{}}' \
  '{"id":2,"cmd":"tracker_teleport","args":{}}' \
  '{"id":"three","cmd":"tracker_stop","args":{"reason":"coffee"}}' \
  'not json' | bridge_run)
check_line "tracker_start without request" '{"id":1,"err":{"code":"INVALID_ARGUMENT","message":"`request` is required"}}' "$out"
check_line "unknown command is refused in plain text" '{"id":2,"err":"command tracker_teleport not found"}' "$out"
check_line "unknown stop reason" '{"id":"three","err":{"code":"INVALID_ARGUMENT","message":"`reason`: unknown variant, expected one of `user`, `task-change`, `sign-out`, `update-required`, `quit`, `captures-refused`"}}' "$out"
check_line "a line that is not a request" '{"id":null,"err":"the request is not {\"id\", \"cmd\", \"args\"}"}' "$out"
check_line "the log file has the first line" "app started version=\"$quorvel_version\"" \
  "$(sed -E 's/^[^ ]+ +INFO quorvel_diag: //' "$tmp/state/com.quorvel.desktop/quorvel.log")"

# permissions on Linux: nothing to grant; a request answers the report (and tells the
# interface), opening settings answers null
x11='{"platform":"LINUX","displayServer":"x11","items":[],"limitations":[],"ready":true,"restartRequired":false}'
out=$(printf '%s\n' \
  '{"id":1,"cmd":"permissions_get","args":{}}' \
  '{"id":2,"cmd":"permissions_request","args":{"kind":"accessibility"}}' \
  '{"id":3,"cmd":"permissions_open_settings","args":{"kind":"screen-recording"}}' | bridge_run DISPLAY=:9)
check_line "permissions_get on X11" "{\"id\":1,\"ok\":$x11}" "$out"
check_line "permissions_request answers the report" "{\"id\":2,\"ok\":$x11}" "$out"
check_line "permissions_request emits it" "{\"event\":\"quorvel://permissions\",\"payload\":$x11}" "$out"
check_line "permissions_open_settings" '{"id":3,"ok":null}' "$out"
out=$(echo '{"id":1,"cmd":"permissions_get","args":{}}' | bridge_run WAYLAND_DISPLAY=wayland-0 DISPLAY=:0)
# a Wayland session without compositor, bus or portal: nothing can be captured, so the
# screenshots item is unsupported and required, and tracking is blocked
check_line "permissions_get on Wayland" '{"id":1,"ok":{"platform":"LINUX","displayServer":"wayland","items":[{"kind":"screen-recording","state":"unsupported","required":true},{"kind":"input-monitoring","state":"denied","required":false}],"limitations":["input-counts","idle-time","active-window","tray"],"ready":false,"restartRequired":false,"desktop":"unknown","capabilities":[{"capability":"screenshots","status":"impossible","route":null,"nextStep":"Install the desktop portal (xdg-desktop-portal) with your desktop'"'"'s back end (xdg-desktop-portal-gnome, -kde or -wlr), then sign in again."},{"capability":"input-counts","status":"needs-permission","route":"input devices","nextStep":"Ask your administrator to add your account to the input group, then sign in again."},{"capability":"idle-time","status":"impossible","route":null,"nextStep":"Your desktop tells apps no idle time; captures are recorded without it."},{"capability":"active-window","status":"impossible","route":null,"nextStep":"Your desktop shows apps no other app'"'"'s window; captures are recorded without the window'"'"'s title and app."},{"capability":"tray","status":"impossible","route":null,"nextStep":"Your panel shows no tray icons (StatusNotifierItem); use the window instead."}]}}' "$out"

# no home and no XDG directories: the start fails with status 1 and says why
env -i PATH="$PATH" "$bridge" </dev/null 2>"$tmp/stderr"
rc=$?
check_line "exit status without directories" "1" "$rc"
check_line "the reason is logged" "yes" "$(grep -q 'ERROR quorvel_desktop_lib: the app could not start error=' "$tmp/stderr" && echo yes)"

suite_end
