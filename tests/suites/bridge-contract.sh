#!/usr/bin/env bash
# The shared table of commands (tests/contract/commands.json) against the headless bridge; the
# front end's simulated core answers the same table in the Vitest suite (ui-unit.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bridge="$root/build/tools/bridge/quorvel-bridge"
[ -x "$bridge" ] || "$root/scripts/build" quorvel-bridge >/dev/null
python3 "$root/tests/support/bridge_contract.py" "$bridge"
