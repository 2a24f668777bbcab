#!/usr/bin/env bash
# The layers of src/ stay apart: the tree's includes are in order, and the checker refuses
# a fixture whose lower layer includes a higher one.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
checker="$root/tools/checks/check_includes.py"
. "$root/tests/support/suite.sh"

out=$("$checker" "$root"); rc=$?
check "the tree's includes are in order" "0" "$rc"
[ $rc -eq 0 ] || echo "$out"

# util reaching up into the queue, a subsystem reaching a sibling, shipped code using fakes
mkdir -p "$tmp/src/util" "$tmp/src/queue" "$tmp/src/capture" "$tmp/src/testing"
printf '#include "util/text.hpp"\n#include "queue/store.hpp"\n' >"$tmp/src/util/text.cpp"
printf '#include "capture/screen.hpp"\n' >"$tmp/src/queue/store.cpp"
printf '#include "testing/temp_dir.hpp"\n' >"$tmp/src/capture/screen.cpp"
printf '#include "testing/temp_dir.hpp"\n' >"$tmp/src/capture/screen_test.cpp"
out=$("$checker" "$tmp"); rc=$?
check "a wrong include fails the check" "1" "$rc"
check "each wrong include is named, the test's use of fakes is not" \
  "src/capture/screen.cpp:1 src/queue/store.cpp:1 src/util/text.cpp:2" \
  "$(grep -oE '^src/[a-z_/]+\.cpp:[0-9]+' <<<"$out" | sort | tr '\n' ' ' | sed 's/ $//')"

suite_end includes
