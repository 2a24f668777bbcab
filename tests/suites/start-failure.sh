#!/usr/bin/env bash
# The window program where it cannot start (tests/support/start_failure.py): a dialog under
# Xvfb, a notification without a display, status 1 and the reason logged; and where only the
# data folder cannot be made, a start. Screenshots of the dialogs with QUORVEL_SHOTS=<dir>.
set -uo pipefail
export PYTHONDONTWRITEBYTECODE=1
root=$(cd "$(dirname "$0")/../.." && pwd)
program="$root/build/src/quorvel"
bridge="$root/build/tools/bridge/quorvel-bridge"
[ -x "$program" ] && [ -x "$bridge" ] || "$root/scripts/build" quorvel quorvel-bridge >/dev/null
tmp=$(mktemp -d)
trap '[ -n "${QUORVEL_KEEP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$tmp/home" \
  dbus-run-session -- /usr/bin/python3 "$root/tests/support/start_failure.py" "$program" "$bridge" "$tmp"
status=$?
if [ -n "${QUORVEL_SHOTS:-}" ]; then
  mkdir -p "$QUORVEL_SHOTS" && cp "$tmp"/*.png "$QUORVEL_SHOTS"/ 2>/dev/null
fi
exit $status
