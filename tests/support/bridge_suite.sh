# Shared start of the suites that drive the headless bridge: sourced after `root` is set.
# Gives what tests/support/suite.sh gives, $bridge (built when missing), and `bridge_env`, an
# environment that keeps the bridge's data, configuration and log inside $tmp.
. "$root/tests/support/suite.sh"
bridge="$root/build/tools/bridge/quorvel-bridge"
[ -x "$bridge" ] || "$root/scripts/build" quorvel-bridge >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
bridge_env=(env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
            XDG_STATE_HOME="$tmp/state")
