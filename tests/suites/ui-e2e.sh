#!/usr/bin/env bash
# Browser end-to-end tests of the desktop interface: the built pages with the
# simulated core, in Debian's chromium, against the real development server.
# Last line: "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
app="$root/apps/desktop"

give_up() {
  echo "ui-e2e: $1" >&2
  echo "0 passed, 1 failed"
  exit 1
}

[ -x /usr/bin/chromium ] || [ -n "${CHROMIUM:-}" ] || give_up "chromium is not installed (scripts/setup installs it)"

devserver=${QUORVEL_DEVSERVER:-$root/build/tools/devserver/quorvel-devserver}
if [ ! -x "$devserver" ]; then
  if [ -z "${QUORVEL_DEVSERVER:-}" ] && [ ! -f "$root/tools/devserver/main.cpp" ]; then
    # Until the development server is part of this tree there is nothing to test against.
    echo "ui-e2e: the development server is not in this tree; browser tests skipped" >&2
    echo "0 passed, 0 failed, 1 skipped"
    exit 0
  fi
  echo "ui-e2e: building the development server" >&2
  "$root/scripts/build" quorvel-devserver >&2 || give_up "the development server did not build"
fi
[ -x "$devserver" ] || give_up "no development server at $devserver"

cd "$app" || give_up "no $app"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error || give_up "npm ci failed"
fi

# A development build for the browser (it carries the simulated core): plain HTTP to
# the local server is allowed there.
VITE_CHANNEL=beta npx vite build --mode browser --outDir test-results/e2e-dist --emptyOutDir --logLevel warn >&2 ||
  give_up "the interface did not build"

QUORVEL_DEVSERVER="$devserver" UI_DIST="$app/test-results/e2e-dist" node e2e/run.mjs
