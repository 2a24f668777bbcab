#!/usr/bin/env bash
# The real program end to end: under Xvfb, in a private D-Bus session with a stand-in tray
# host and notification daemon, driven by WebKitWebDriver (tests/support/shell_e2e.py).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program="$root/build/src/quorvel"
[ -x "$program" ] || "$root/scripts/build" quorvel >/dev/null
tmp=$(mktemp -d)
trap '[ -n "${QUORVEL_KEEP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"' EXIT
# no bus of the caller's: dbus-run-session gives the run its own
mkdir -p "$tmp/home"
# services the bus starts (a keyring, say) keep their files in the run's own home
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY NO_AT_BRIDGE=1 HOME="$tmp/home" \
  dbus-run-session -- /usr/bin/python3 "$root/tests/support/shell_e2e.py" "$program" "$tmp"
status=$?
if [ -n "${QUORVEL_SHOTS:-}" ]; then
  mkdir -p "$QUORVEL_SHOTS" && cp "$tmp"/*.png "$QUORVEL_SHOTS"/ 2>/dev/null
fi
exit $status
