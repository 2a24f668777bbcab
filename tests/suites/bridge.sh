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

# A copy of the system's package (its file beside the program): app_info says so, and
# neither update_check nor update_install asks the feed, here a local port nobody answers,
# which the same requests to a copy of the user's own do reach.
mkdir -p "$tmp/system" "$tmp/own"
cp "$bridge" "$tmp/system/quorvel-bridge"
cp "$bridge" "$tmp/own/quorvel-bridge"
printf 'launcher=/usr/bin/quorvel\n' >"$tmp/system/system-package"
updates=$(printf '%s\n' '{"id":1,"cmd":"app_info","args":{}}' '{"id":2,"cmd":"update_check","args":{}}' \
  '{"id":3,"cmd":"update_install","args":{}}')
feed='QUORVEL_UPDATE_URL=http://127.0.0.1:9/update/{{target}}/{{arch}}/{{current_version}}'
out=$("${bridge_env[@]}" "$feed" "$tmp/system/quorvel-bridge" <<<"$updates" 2>"$tmp/stderr")
check "the system's copy says so in app_info" true \
  "$(grep '"id":1,' <<<"$out" | grep -o '"managedBySystem":[a-z]*' | cut -d: -f2)"
check_line "the system's copy offers no update, without asking the feed" \
  "{\"id\":2,\"ok\":{\"available\":false,\"currentVersion\":\"$quorvel_version\",\"version\":null,\"notes\":null,\"publishedAt\":null}}" "$out"
check_line "the system's copy refuses to install" \
  '{"id":3,"err":{"code":"UPDATE_FAILED","message":"this installation is updated by the system'"'"'s package manager"}}' "$out"
out=$("${bridge_env[@]}" "$feed" "$tmp/own/quorvel-bridge" <<<"$updates" 2>"$tmp/stderr")
check "a copy of the user's own is not the system's" false \
  "$(grep '"id":1,' <<<"$out" | grep -o '"managedBySystem":[a-z]*' | cut -d: -f2)"
check_line "a copy of the user's own asks the feed" \
  '{"id":2,"err":{"code":"UPDATE_FAILED","message":"the update server could not be reached"}}' "$out"

# no home and no XDG directories: the start fails with status 1 and says why
env -i PATH="$PATH" "$bridge" </dev/null 2>"$tmp/stderr"
rc=$?
check_line "exit status without directories" "1" "$rc"
check_line "the reason is logged" "yes" "$(grep -q 'ERROR quorvel_desktop_lib: the app could not start error=' "$tmp/stderr" && echo yes)"

suite_end
