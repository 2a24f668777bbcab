#!/usr/bin/env bash
# The upload path through restarts and faults: quorvel-bridge uploading a queue to the
# development server while it is killed at random moments and the server injects faults; at
# the end the server holds every capture once, byte for byte, and the queue is empty.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for exe in tools/bridge/quorvel-bridge tools/devserver/quorvel-devserver; do
  [ -x "$root/build/$exe" ] || "$root/scripts/build" quorvel-bridge quorvel-devserver >/dev/null ||
    { echo "0 passed, 1 failed"; exit 1; }
done
exec python3 "$root/tests/support/upload_kill.py" "$root" "${QUORVEL_KILLS:-4}"
