#!/usr/bin/env bash
# The soak's short run: scripts/soak with a handful of kills (QUORVEL_SOAK_KILLS, default 20),
# every fault phase at least four times.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for exe in tools/bridge/quorvel-bridge tools/devserver/quorvel-devserver src/queue/queue-feeder; do
  [ -x "$root/build/$exe" ] || "$root/scripts/build" quorvel-bridge quorvel-devserver queue-feeder >/dev/null ||
    { echo "0 passed, 1 failed"; exit 1; }
done
exec "$root/scripts/soak" "${QUORVEL_SOAK_KILLS:-20}"
