#!/usr/bin/env bash
# Capture CPU per screenshot, Wayland (the desktop portal's ScreenCast over PipeWire, in the
# headless test bed) against X11 (MIT-SHM under Xvfb), on the same 1920x1080 output, in one
# run. The screen source alone, N times each (the pipeline after it is the same code on both):
# the program's own CPU, the session's CPU (compositor, portal, its back end and PipeWire on
# Wayland; the X server on X11) and the wall time, whose Wayland share is the portal's round
# trip (restore, stream, first frame, close). Medians.
#   bench/wayland/capture_cpu.sh [N]   (scripts/bench wayland-capture [N])
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
n=${1:-15}
probe="$root/build/tools/session-probe/quorvel-session-probe"
bridge="$root/build/tools/bridge/quorvel-bridge"
"$root/scripts/build" quorvel-session-probe quorvel-bridge >&2 || exit 1
source "$root/tests/support/wayland-bed.sh"
xvfb="" figures=""
trap 'bed_stop; [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -f "$figures"' EXIT

ticks() {  # <pid...>: their user + system CPU, in clock ticks
  local total=0 p f
  for p in "$@"; do
    f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) || continue
    total=$((total + ${f% *} + ${f#* }))
  done
  echo "$total"
}
session_pids() {
  for p in $(pgrep -u "$(bed_uid)"); do
    { tr '\0' '\n' <"/proc/$p/environ" | grep -qx "XDG_RUNTIME_DIR=$bed/run" && echo "$p"; } 2>/dev/null
  done
}
hz=$(getconf CLK_TCK)

# <label> <session pids> -- <command...>: one line of medians
measure() {
  local label=$1 pids=$2 i out before after
  shift 3
  local rows=()
  for i in $(seq "$n"); do
    before=$(ticks $pids)
    out=$("$@" frames 1 2>/dev/null)
    after=$(ticks $pids)
    rows+=("$out $(((after - before) * 1000 / hz))")
  done
  printf '%s\n' "${rows[@]}" | python3 -c '
import json, statistics, sys
label = sys.argv[1]
runs = [(json.loads(l.rsplit(" ", 1)[0])["runs"][0], int(l.rsplit(" ", 1)[1])) for l in sys.stdin if l.strip()]
ok = [r for r, _ in runs if r["ok"]]
med = lambda xs: statistics.median(xs) if xs else float("nan")
cpu = med([r["cpuMs"] for r in ok])
session = med([s for _, s in runs])
wall = med([r["wallMs"] for r in ok])
print("%s: %d/%d frames, program CPU %.1f ms, session CPU %.0f ms, wall %.0f ms" % (label, len(ok), len(runs), cpu, session, wall))
open(sys.argv[2], "a").write("%s %.1f %.1f\n" % (label.split()[0], cpu, session))
' "$label" "$figures"
}
figures=$(mktemp)

bed_start || exit 1
bed_consent yes
printf '{"id":1,"cmd":"permissions_request","args":{"kind":"screen-recording"}}\n' | bed_run "$bridge" >/dev/null 2>&1
measure "wayland 1920x1080" "$(session_pids)" -- bed_run "$probe"
# the pipeline after the source (scaling, the three WebP images) on the same picture: the
# whole capture's CPU less the source's
pipeline=$(for i in $(seq "$n"); do bed_run "$probe" capture 2>/dev/null; done | python3 -c '
import json, statistics, sys
print("%.1f" % statistics.median(json.loads(l)["cpuMs"] for l in sys.stdin if l.strip()))')

numfile=$(mktemp)
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$numfile" 2>/dev/null &
xvfb=$!
for i in $(seq 100); do [ -s "$numfile" ] && break; sleep 0.1; done
number=$(tr -dc 0-9 <"$numfile")
rm -f "$numfile"
measure "x11 1920x1080" "$xvfb" -- env -u WAYLAND_DISPLAY DISPLAY=":$number" HOME="$HOME" "$probe"
python3 - "$figures" "$pipeline" <<'PY'
import sys
rows = {l.split()[0]: (float(l.split()[1]), float(l.split()[2])) for l in open(sys.argv[1]) if l.strip()}
whole = float(sys.argv[2])
wl, x = rows["wayland"], rows["x11"]
pipeline = whole - wl[0]
print("pipeline after the source: %.1f ms; whole capture CPU, program + session: wayland %.0f ms, x11 %.0f ms, ratio %.2f"
      % (pipeline, wl[0] + wl[1] + pipeline, x[0] + x[1] + pipeline, (wl[0] + wl[1] + pipeline) / (x[0] + x[1] + pipeline)))
PY
