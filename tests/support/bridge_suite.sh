# Shared start of the suites that drive the headless bridge: sourced after `root` is set.
# Gives $bridge (built when missing), a private $tmp removed at exit with every process in
# `pids`, the counters and `check`, and `bridge_env`, an environment that keeps the bridge's
# data, configuration and log inside $tmp.
bridge="$root/build/tools/bridge/quorvel-bridge"
[ -x "$bridge" ] || "$root/scripts/build" quorvel-bridge >/dev/null
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
passed=0 failed=0

check() {  # <name> <expected> <actual>
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1"; echo "  expected: $2"; echo "  got: $(head -c 600 <<<"$3")"
  fi
}

bridge_env=(env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
            XDG_STATE_HOME="$tmp/state")
