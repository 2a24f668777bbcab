#!/usr/bin/env bash
# Unit and component tests of the desktop interface (type check, the layer rule, Vitest).
# Last line: "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
app="$root/apps/desktop"
cd "$app" || exit 1

if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error || { echo "0 passed, 1 failed"; exit 1; }
fi

report=$(mktemp)
trap 'rm -f "$report"' EXIT

npx tsc --noEmit
typecheck=$?

node scripts/layers.mjs
layers=$?

npx vitest run --reporter=default --reporter=json --outputFile="$report"
status=$?

counts=$(node -e '
  const fs = require("fs");
  try {
    const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    console.log(`${r.numPassedTests} ${r.numFailedTests + (r.numRuntimeErrorTestSuites || 0)}`);
  } catch { console.log("0 1"); }
' "$report")
read -r passed failed <<<"$counts"
if [ "$typecheck" -ne 0 ]; then
  echo "ui-unit: the type check failed"
  failed=$((failed + 1))
fi
if [ "$layers" -ne 0 ]; then
  echo "ui-unit: a feature imports another feature, or a lower layer a higher one"
  failed=$((failed + 1))
fi
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
