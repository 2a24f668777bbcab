#!/usr/bin/env bash
# The fuzz targets' short run: each target for a few seconds under libFuzzer (ASan + UBSan) on
# its seed corpus and regression cases when scripts/fuzz has built the engine (build-fuzz/);
# otherwise a replay of the same files through the default build's replay binaries. One
# check per target; the regression cases are the reproducers of faults fuzzing found.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${QUORVEL_FUZZ_SECONDS:-3}
targets=$(sed -n 's/^set(QUORVEL_FUZZ_TARGETS \(.*\))$/\1/p' "$root/fuzz/CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

for t in $targets; do
  inputs=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && inputs+=("$root/fuzz/regressions/$t")
  log="$work/$t.log"
  if [ -x "$root/build-fuzz/fuzz_$t" ]; then
    how="replayed, then fuzzed ${seconds}s"
    mkdir -p "$work/$t"  # new inputs go here, not into the repository
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # the regression cases whole (a fuzzing run cuts inputs to its length limit), then a short run
    timeout 120 "$root/build-fuzz/fuzz_$t" -runs=0 -artifact_prefix="$work/" "${inputs[@]}" >"$log" 2>&1 &&
      timeout $((seconds + 60)) "$root/build-fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
        -max_len=8192 -artifact_prefix="$work/" "$work/$t" "$root/fuzz/corpus/$t" >>"$log" 2>&1
  elif [ -x "$root/build/fuzz/fuzz_$t" ]; then
    how="replayed"
    timeout 120 "$root/build/fuzz/fuzz_$t" "${inputs[@]}" >"$log" 2>&1
  else
    echo "FAIL $t: not built (scripts/build fuzz_$t)"
    failed=$((failed + 1))
    continue
  fi
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "PASS $t ($how)"
    passed=$((passed + 1))
  else
    echo "FAIL $t ($how, exit $rc)"
    grep -E 'ERROR|SUMMARY|runtime error|abort|threw|not JSON' "$log" | head -10
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
