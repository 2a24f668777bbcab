#!/usr/bin/env bash
# The program's Wayland pieces in a real Wayland session: the headless test bed of
# tests/support/wayland-bed.sh (sway, PipeWire, the desktop portal with the wlroots back end).
# The core answers the permissions commands through quorvel-bridge; the screenshot, the idle
# time and the active window come from quorvel-session-probe, which uses the same pieces the
# program chooses at set-up. Covers: the report before any grant, a refused grant, the grant
# given once through the portal's chooser, captures that restore the session without asking
# (the chooser declines from then on) and go through the real pipeline, the window read from
# the compositor's list, idle seconds reset by synthetic input, the Screenshot portal taking
# over where ScreenCast is missing, a withdrawn grant showing as missing, and the program's
# window on GTK's Wayland back end. Then GNOME's compositor alone: its idle monitor, reset by
# input sent through its remote desktop interface, and no window list.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bridge="$root/build/tools/bridge/quorvel-bridge"
probe="$root/build/tools/session-probe/quorvel-session-probe"
program="$root/build/src/quorvel"
[ -x "$bridge" ] && [ -x "$probe" ] && [ -x "$program" ] ||
  "$root/scripts/build" quorvel-bridge quorvel-session-probe quorvel >/dev/null
# The session's user may not reach the checkout (a clone inside a private folder): it runs
# copies of the programs from a folder of its own.
programs=$(mktemp -d /tmp/quorvel-wl-programs.XXXXXX)
chmod 755 "$programs"
cp "$bridge" "$probe" "$program" "$programs/"
bridge="$programs/quorvel-bridge" probe="$programs/quorvel-session-probe" program="$programs/quorvel"
source "$root/tests/support/wayland-bed.sh"
trap 'bed_stop; rm -rf "$programs"' EXIT
passed=0 failed=0

check() {  # <name> <expected> <actual>
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1"; echo "  expected: $2"; echo "  got: $(head -c 600 <<<"$3")"
  fi
}

# <python expression over j> <json>: the expression's value, as text
field() { python3 -c 'import json,sys; j=json.loads(sys.argv[2]); print(eval(sys.argv[1]))' "$1" "$2" 2>&1; }

bridge_ask() {  # <cmd> [args json]: the answer's "ok" value
  printf '{"id":1,"cmd":"%s","args":%s}\n' "$1" "${2:-{\}}" |
    bed_run timeout 240 "$bridge" 2>>"$bed/logs/bridge.log" | grep '^{"id":1,' |
    python3 -c 'import json,sys; print(json.dumps(json.loads(sys.stdin.read())["ok"]))'
}

item_state() { field '[i["state"] for i in j["items"] if i["kind"]=="screen-recording"][0]' "$1"; }
capability() { field "[(c['status'], c['route']) for c in j['capabilities'] if c['capability']=='$2'][0]" "$1"; }

t0=$SECONDS
if ! bed_start; then
  echo "FAIL the test bed did not start"; tail -n 5 "$bed"/logs/*.log
  echo "0 passed, 1 failed"; exit 1
fi
echo "bed up in $((SECONDS - t0)) s"

# --- the report before any grant --------------------------------------------------------
report=$(bridge_ask permissions_get)
check "display server" "wayland" "$(field 'j["displayServer"]' "$report")"
check "desktop" "sway" "$(field 'j["desktop"]' "$report")"
check "screenshots not asked yet" "not-determined" "$(item_state "$report")"
check "not ready without the grant" "False" "$(field 'j["ready"]' "$report")"
check "screenshots through ScreenCast" "('needs-permission', 'ScreenCast portal')" "$(capability "$report" screenshots)"
check "idle route" "('available', 'org_kde_kwin_idle')" "$(capability "$report" idle-time)"
check "window route" "('available', 'wlr-foreign-toplevel-management')" "$(capability "$report" active-window)"
# no input device exists on these machines: input counts need the input group
check "input devices unreadable" "('needs-permission', 'input devices')" "$(capability "$report" input-counts)"
check "input monitoring not required" "[False]" "$(field '[i["required"] for i in j["items"] if i["kind"]=="input-monitoring"]' "$report")"
check "limitations" "['input-counts', 'tray']" "$(field 'j["limitations"]' "$report")"

# --- refused, then granted once ----------------------------------------------------------
bed_consent no
report=$(bridge_ask permissions_request '{"kind":"screen-recording"}')
check "a refusal is a missing permission" "denied False" "$(item_state "$report") $(field 'j["ready"]' "$report")"
capture=$(bed_run "$probe" capture 2>/dev/null)
check "no capture while refused" "False permission-denied" "$(field 'j["ok"], j["kind"]' "$capture" | tr -d '(),'"'")"

# tracking: refused while screen sharing is not allowed, started once it is; no input device
# can be read here, so the idle route decides activity and the start is not refused for it
auth='{"auth":{"accessToken":"tok","expiresAt":1900000000000,"apiBaseUrl":"https://api.example.com","userId":"u1","organisationId":"o1","deviceId":"d1"}}'
start='{"request":{"target":{"projectId":"p1","projectName":"Project","taskId":"t1","taskLabel":"Task"},"settings":{"captureIntervalMinMinutes":1,"captureIntervalMaxMinutes":5,"minActivityThreshold":3,"captureAllMonitors":true,"blurScreenshots":false,"minSupportedVersion":"2.0","configVersion":"c"},"consent":{"version":"1","acceptedAt":"2024-05-01T10:00:00.000Z"}}}'
track() {  # signs in, starts and stops: the start's state, or its error code and message
  # commands run side by side: the start goes in once the session is set, the stop once the
  # start has answered
  { printf '%s\n' "{\"id\":1,\"cmd\":\"auth_set\",\"args\":$auth}"
    sleep 1
    printf '%s\n' "{\"id\":2,\"cmd\":\"tracker_start\",\"args\":$start}"
    sleep 2
    echo '{"id":3,"cmd":"tracker_stop","args":{"reason":"user"}}'; } |
    bed_run timeout 60 "$bridge" 2>>"$bed/logs/bridge.log" | grep '^{"id":2,' |
    python3 -c 'import json,sys; a=json.loads(sys.stdin.read()); print(a["ok"]["state"] if "ok" in a else a["err"]["code"] + " " + a["err"]["message"])'
}
check "tracking refused without screen sharing" "PERMISSION_DENIED a required OS permission is missing" "$(track)"

bed_consent yes
report=$(bridge_ask permissions_request '{"kind":"screen-recording"}')
check "granted through the chooser" "granted True" "$(item_state "$report") $(field 'j["ready"]' "$report")"
grant="$bed/data/com.quorvel.desktop/screen-grant.json"
token1=$(field 'j["restoreToken"]' "$(cat "$grant" 2>/dev/null || echo '{}')")
check "a restore token is kept" "yes" "$([ ${#token1} -ge 8 ] && echo yes || echo "$token1")"

started=$(track)
check "tracking starts once allowed" "yes" "$(case "$started" in tracking|offline) echo yes ;; *) echo "$started" ;; esac)"

# --- captures restore the session without asking ----------------------------------------
bed_consent no  # from here the chooser declines: only a restored session can share
for n in 1 2; do
  capture=$(bed_run env QUORVEL_LOG=warn,quorvel_desktop_lib::capture=debug "$probe" capture 2>"$bed/logs/capture$n.log")
  check "capture $n" "True 1 ['1920x1080']" "$(field 'j["ok"], j["monitors"], j["frames"]' "$capture" | tr -d '(),'"'" | sed "s/\[\(.*\)\]/['\1']/")"
  check "capture $n is not black" "True" "$(field 'j["litShare"] > 0.5' "$capture")"
  check "capture $n came over PipeWire" "yes" "$(grep -q 'screenshot taken route="screencast"' "$bed/logs/capture$n.log" && echo yes)"
  check "capture $n encoded three images" "True" "$(field 'j["originalBytes"] > 0 and j["thumbBytes"] > 0 and j["tooltipBytes"] > 0' "$capture")"
  echo "capture $n: $(field '"%.0f ms, %.0f ms CPU" % (j["wallMs"], j["cpuMs"])' "$capture")"
done
check "the grant stays kept" "granted" "$(field 'j["state"]' "$(cat "$grant")")"

# --- the active window and idle time ----------------------------------------------------
window=$(bed_run "$probe" window 2>/dev/null)
check "active window" '{"title":"Quarterly numbers","appName":"tt-test"}' "$window"
# the key goes in right after the first reading (3 s without input), the second comes 2 s on
idle=$(bed_run "$probe" idle 3000 5000 2>/dev/null | {
  read -r first && bed_run wtype -k Shift_L && read -r second && echo "[$first, $second]"; })
check "idle seconds grow without input" "True" "$(field 'j[0]["idleSeconds"] >= 2' "$idle")"
check "synthetic input resets them" "True" "$(field 'j[1]["idleSeconds"] <= 2 and j[1]["idleSeconds"] < j[0]["idleSeconds"]' "$idle")"

# --- a withdrawn grant: the desktop forgets the token, the chooser declines ---------------
token=$(field 'j["restoreToken"]' "$(cat "$grant")")
bed_run gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
  --object-path /org/freedesktop/impl/portal/PermissionStore \
  --method org.freedesktop.impl.portal.PermissionStore.Delete screencast "$token" >/dev/null
capture=$(bed_run "$probe" capture 2>/dev/null)
check "withdrawn: the capture is refused" "False permission-denied" "$(field 'j["ok"], j["kind"]' "$capture" | tr -d '(),'"'")"
report=$(bridge_ask permissions_get)
check "withdrawn: the permission is missing" "denied False" "$(item_state "$report") $(field 'j["ready"]' "$report")"

# --- the program's window on GTK's Wayland back end -----------------------------------------
bed_spawn program "$program"
program_pid=$!
for i in $(seq 60); do bed_tree_has quorvel && break; sleep 0.25; done
check "the window is a native Wayland window" '"app_id": "quorvel", "shell": "xdg_shell",' \
  "$(bed_run swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("app_id") == "quorvel": print("\"app_id\": \"quorvel\", \"shell\": \"%s\"," % n.get("shell"))
    for c in n.get("nodes", []) + n.get("floating_nodes", []): walk(c)
walk(json.load(sys.stdin))')"
kill "$program_pid" 2>/dev/null
wait "$program_pid" 2>/dev/null
check "the program started and quit on the signal" "yes" "$(grep -q 'app started' "$bed/logs/program.log" && grep -q 'quitting' "$bed/logs/program.log" && echo yes || tail -3 "$bed/logs/program.log")"
check "no GTK or GLib criticals on Wayland" "" "$(grep -E 'CRITICAL|Gtk-WARNING' "$bed/logs/program.log")"

# --- a desktop without ScreenCast: the Screenshot portal asks and takes the pictures --------
if bed_screenshot_only; then
  report=$(bridge_ask permissions_get)
  check "screenshots through the Screenshot portal" "('needs-permission', 'Screenshot portal')" "$(capability "$report" screenshots)"
  report=$(bridge_ask permissions_request '{"kind":"screen-recording"}')
  check "Screenshot portal: granted" "granted True" "$(item_state "$report") $(field 'j["ready"]' "$report")"
  capture=$(bed_run env QUORVEL_LOG=warn,quorvel_desktop_lib::capture=debug "$probe" capture --all 2>"$bed/logs/capture3.log")
  check "Screenshot portal: captured" "True 1 ['1920x1080']" "$(field 'j["ok"], j["monitors"], j["frames"]' "$capture" | tr -d '(),'"'" | sed "s/\[\(.*\)\]/['\1']/")"
  check "Screenshot portal: not black" "True" "$(field 'j["litShare"] > 0.5' "$capture")"
  check "Screenshot portal: the route" "yes" "$(grep -q 'screenshot taken route="screenshot"' "$bed/logs/capture3.log" && echo yes)"
  check "the portal's file is not left behind" "no" "$(ls /tmp/out.png 2>/dev/null | grep -q . && echo yes || echo no)"
else
  check "the portal restarted without ScreenCast" "yes" "no"
fi

bed_stop
check "nothing of the session is left running" "" "$(pgrep -u "$(bed_uid)" -a | grep -v '<defunct>' | grep "quorvel-wl\." )"

# --- GNOME's compositor: its idle monitor; no window list ----------------------------------
if bed_start_gnome; then
  report=$(bridge_ask permissions_get)
  check "GNOME: the desktop" "GNOME" "$(field 'j["desktop"]' "$report")"
  check "GNOME: idle route" "('available', 'org.gnome.Mutter.IdleMonitor')" "$(capability "$report" idle-time)"
  check "GNOME: no active window, said so" "impossible True" "$(field 'j["capabilities"][3]["status"], "GNOME" in j["capabilities"][3]["nextStep"]' "$report" | tr -d "(),'")"
  check "GNOME: no window title or app" '{"title":null,"appName":null}' "$(bed_run "$probe" window 2>/dev/null)"
  sleep 2
  idle=$(bed_run "$probe" idle 2>/dev/null)
  check "GNOME: idle seconds grow without input" "True" "$(field 'j["idleSeconds"] >= 2' "$idle")"
  bed_gnome_key
  idle=$(bed_run "$probe" idle 2>/dev/null)
  check "GNOME: input resets them" "0" "$(field 'j["idleSeconds"]' "$idle")"
else
  check "the GNOME bed started" "yes" "no"
fi

bed_stop
check "nothing of the session is left running" "" "$(pgrep -u "$(bed_uid)" -a | grep -v '<defunct>' | grep "quorvel-wl\." )"
echo "wayland suite: $((SECONDS - t0)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
