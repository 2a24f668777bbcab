#!/usr/bin/env bash
# The whole product end to end (tests/e2e/run.py): the real program under Xvfb with openbox,
# in a private D-Bus session with an unlocked keyring, a stand-in tray host and notification
# daemon, driven by WebKitWebDriver against the development server: two-factor sign-in,
# tracking with real input, a capture queued while the server is away, a kill during its
# upload, a restart from the kept session that says why tracking stopped, a second account
# after one that was tracking and a capture of it refused for good, an update to a later
# version signed with a key made for this run, and a second start; then a hidden stretch: the
# window's page ended, the token refreshed by the core, a capture uploaded, the task reminder
# showing the window, the tray's Stop, all with no page alive. Failures leave screenshots and
# logs, and every run
# its figures, in build/e2e/ (QUORVEL_E2E_OUT). Last line: "N passed, N failed".
set -uo pipefail
export PYTHONDONTWRITEBYTECODE=1
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QUORVEL_E2E_OUT:-$root/build/e2e}
give_up() {
  echo "e2e: $1" >&2
  echo "0 passed, 1 failed"
  exit 1
}
for exe in src/quorvel tools/devserver/quorvel-devserver; do
  [ -x "$root/build/$exe" ] || "$root/scripts/build" quorvel quorvel-devserver >&2 || give_up "the build failed"
done

# The release the update installs: the same sources reporting the next patch version, built
# in a tree of its own (the compiler cache makes it a relink), packaged as releases are.
version=$(sed -nE 's/^project\(quorvel VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
next="${version%.*}.$((${version##*.} + 1))"
next_tree="$root/build-e2e-next"
flags=(-DQUORVEL_CHANNEL=beta -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_VERSION="$next"
       -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF)
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
{ cmake -S "$root" -B "$next_tree" -G Ninja "${flags[@]}" >/dev/null &&
  ninja -C "$next_tree" -j "${QUORVEL_JOBS:-2}" quorvel >/dev/null; } >&2 || give_up "the $next build failed"

tmp=$(mktemp -d)
keep=${QUORVEL_KEEP:-}
trap '[ -n "$keep" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"' EXIT
rm -rf "$out"
mkdir -p "$out" "$tmp/home/.local/share" "$tmp/release" "$tmp/keys" "$tmp/keyring"
chmod 700 "$tmp/keyring"
# a signing key made for this run only
minisign -G -W -p "$tmp/keys/test.pub" -s "$tmp/keys/test.key" >/dev/null 2>&1 || give_up "minisign -G failed"
objcopy --strip-debug "$next_tree/src/quorvel" "$tmp/release/quorvel-program" || give_up "objcopy failed"
package=$("$root/scripts/package" --key "$tmp/keys/test.key" --public-key "$tmp/keys/test.pub" \
  --program "$tmp/release/quorvel-program" --version "$next" --out "$tmp/release" 2>/dev/null) ||
  give_up "scripts/package failed"

# a bus of the run's own, its keyring unlocked, started without a display so that nothing
# can prompt; the daemon ends with the bus
# (the bus daemon's own messages go to bus.log; the run's to this output)
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY NO_AT_BRIDGE=1 HOME="$tmp/home" \
  XDG_DATA_HOME="$tmp/home/.local/share" XDG_RUNTIME_DIR="$tmp/keyring" \
  dbus-run-session -- sh -c \
  'printf %s quorvel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@" 2>&3' sh \
  /usr/bin/python3 "$root/tests/e2e/run.py" "$root" "$tmp" "$out" "$package" "$next" 3>&2 2>"$out/bus.log"
status=$?
[ $status -ne 0 ] && { keep=1; echo "e2e: screenshots, logs and figures in $out" >&2; }
exit $status
