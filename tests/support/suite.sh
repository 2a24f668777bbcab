# What every whole-program suite shares, sourced after `root` is set: a private $tmp removed
# at exit with every process in `pids`, the counters and the checks, the project's version,
# and `suite_end`, which prints the closing line "N passed, N failed" and gives the status.
tmp=$(mktemp -d)
pids=()
suite_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap suite_cleanup EXIT
passed=0 failed=0

pass() { passed=$((passed + 1)); }
fail() {  # <name> [detail lines...]
  failed=$((failed + 1))
  echo "FAIL $1"
  shift
  local line
  for line in "$@"; do echo "  $line"; done
}

check() {  # <name> <expected> <actual>: equal
  if [ "$2" = "$3" ]; then pass; else fail "$1" "expected: $2" "got: $(head -c 600 <<<"$3")"; fi
}

check_line() {  # <name> <expected line> <actual output>: the output has that line
  if grep -qxF -- "$2" <<<"$3"; then pass; else
    fail "$1" "expected: $2" "got:"
    sed 's/^/    /' <<<"$3"
  fi
}

check_cmd() {  # <name> <command...>: the command succeeds
  local name=$1
  shift
  if "$@" >"$tmp/check.out" 2>&1; then pass; else
    fail "$name"
    sed 's/^/    /' "$tmp/check.out"
  fi
}

# The version the tree builds (the top CMakeLists' project line).
quorvel_version=$(sed -nE 's/^project\(quorvel VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")

suite_end() {  # [label]
  echo "${1:+$1: }$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
