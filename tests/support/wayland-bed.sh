# The headless Wayland test bed, sourced by the suites that need a Wayland session: sway with
# one headless 1920x1080 output (software rendering, no input devices), a private session
# bus, PipeWire with WirePlumber, the desktop portal with the wlroots back end (the test copy
# that tests/support/build-test-portal makes), and a terminal whose clock redraws every
# second (a ScreenCast stream sends frames only when the screen changes).
#
# sway refuses to run as root, so under root the whole session runs as the unprivileged user
# `quorvel-wl` (made on first use). The screen chooser of the back end answers from a file:
# `bed_consent yes|no` says whether the user picks the output or cancels.
#
#   bed_start        bring the session up in a folder of its own, $bed
#   bed_start_gnome  the same with GNOME's compositor (mutter) alone instead
#   bed_run CMD...   run a command inside the session, as its user
#   bed_screenshot_only   restart the portal without ScreenCast
#   bed_stop         end every process of the session, those the bus started too
bed_user=quorvel-wl
bed_pids=()

bed_run() {
  local envs=(PATH="$PATH" HOME="$bed/home" XDG_RUNTIME_DIR="$bed/run" XDG_CONFIG_HOME="$bed/cfg"
              XDG_DATA_HOME="$bed/data" XDG_STATE_HOME="$bed/state" XDG_CACHE_HOME="$bed/cache"
              XDG_CURRENT_DESKTOP="${bed_desktop:-sway}" XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-1
              SWAYSOCK="$bed/run/sway.sock" DBUS_SESSION_BUS_ADDRESS="unix:path=$bed/run/bus"
              NO_AT_BRIDGE=1 GTK_A11Y=none LANG=C.UTF-8 "${bed_extra_env[@]}")
  if [ "$(id -u)" -eq 0 ]; then
    # setpriv executes the command itself, so a recorded PID is the command's own
    ${bed_exec:-} setpriv --reuid="$bed_user" --regid="$bed_user" --init-groups env -i "${envs[@]}" "$@"
  else
    ${bed_exec:-} env -i "${envs[@]}" "$@"
  fi
}

bed_wait() {  # <what> <command...>: up to 10 s
  local what=$1 i
  shift
  for i in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "bed: $what did not come up" >&2
  return 1
}

bed_has_name() {
  bed_run gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

bed_spawn() {  # <log name> <command...>: in the background, as the session's user
  local log=$1
  shift
  (bed_exec=exec; bed_run "$@") >"$bed/logs/$log.log" 2>&1 &
  bed_pids+=($!)
}

bed_consent() {
  if [ "$1" = yes ]; then bed_run touch "$bed/consent"; else rm -f "$bed/consent"; fi
}

bed_start() {
  bed_desktop=sway
  bed=$(mktemp -d /tmp/quorvel-wl.XXXXXX)
  chmod 755 "$bed"  # the session's user reaches its folders through it
  bed_extra_env=()
  local portal
  portal="$(dirname "${BASH_SOURCE[0]}")/build-test-portal"
  portal="$("$portal" --dir)/xdg-desktop-portal-wlr-shm"
  [ -x "$portal" ] || { echo "bed: $portal is missing: run scripts/setup" >&2; return 1; }
  if [ "$(id -u)" -eq 0 ] && ! id "$bed_user" >/dev/null 2>&1; then
    useradd -M -r -s /usr/sbin/nologin "$bed_user"
  fi
  mkdir -p "$bed"/{home,run,cfg/sway,cfg/xdg-desktop-portal-wlr,data,state,cache,logs}
  chmod 700 "$bed/run"
  printf 'output HEADLESS-1 resolution 1920x1080 position 0 0\ndefault_border normal\n' >"$bed/cfg/sway/config"
  # the chooser picks the output only while the consent file exists
  printf '[screencast]\nchooser_type=simple\nchooser_cmd=test -e %s/consent && echo HEADLESS-1\nmax_fps=5\n' \
    "$bed" >"$bed/cfg/xdg-desktop-portal-wlr/config"
  [ "$(id -u)" -eq 0 ] && chown -R "$bed_user" "$bed"

  bed_spawn bus dbus-daemon --session --nofork --address="unix:path=$bed/run/bus"
  bed_wait "the session bus" test -S "$bed/run/bus" || return 1
  bed_extra_env=(WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman)
  bed_spawn sway sway -c "$bed/cfg/sway/config"
  bed_extra_env=()
  bed_wait "sway" test -S "$bed/run/wayland-1" || return 1
  bed_run dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    SWAYSOCK XDG_CONFIG_HOME XDG_DATA_HOME HOME NO_AT_BRIDGE GTK_A11Y
  bed_spawn pipewire pipewire
  bed_wait "PipeWire" test -S "$bed/run/pipewire-0" || return 1
  bed_spawn wireplumber wireplumber
  # the back end before the portal, so the bus does not start the stock one
  bed_extra_env=(XDPW_PERSIST_MODE=permanent)
  bed_spawn portal-wlr "$portal" -l DEBUG
  bed_extra_env=()
  bed_wait "the wlroots portal" bed_has_name org.freedesktop.impl.portal.desktop.wlr || return 1
  bed_start_portal || return 1
  bed_spawn foot foot -T 'Quarterly numbers' -a tt-test sh -c 'while :; do date +%T.%N; sleep 0.5; done'
  bed_wait "the test window" bed_tree_has tt-test || return 1
}

# GNOME's compositor alone, headless (no Shell, no portal): its idle monitor and its remote
# desktop interface, which the tests use to send input (bed_gnome_key). No sway, no PipeWire.
bed_start_gnome() {
  bed_desktop=GNOME
  bed=$(mktemp -d /tmp/quorvel-wl.XXXXXX)
  chmod 755 "$bed"
  bed_extra_env=()
  if [ "$(id -u)" -eq 0 ] && ! id "$bed_user" >/dev/null 2>&1; then
    useradd -M -r -s /usr/sbin/nologin "$bed_user"
  fi
  mkdir -p "$bed"/{home,run,cfg,data,state,cache,logs}
  chmod 700 "$bed/run"
  [ "$(id -u)" -eq 0 ] && chown -R "$bed_user" "$bed"
  bed_spawn bus dbus-daemon --session --nofork --address="unix:path=$bed/run/bus"
  bed_wait "the session bus" test -S "$bed/run/bus" || return 1
  bed_spawn mutter mutter --headless --virtual-monitor 1920x1080 --wayland --no-x11 --wayland-display=wayland-1
  bed_wait "mutter" bed_has_name org.gnome.Mutter.IdleMonitor
}

# One key press and release through Mutter's remote desktop interface (its session lives as
# long as the connection that made it, so one process does all of it).
bed_gnome_key() {
  bed_run python3 -c '
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
def call(path, iface, method, args=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, method, args,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000)
session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
               reply="(o)").unpack()[0]
iface = "org.gnome.Mutter.RemoteDesktop.Session"
call(session, iface, "Start")
for pressed in (True, False):
    call(session, iface, "NotifyKeyboardKeycode", GLib.Variant("(ub)", (42, pressed)))
call(session, iface, "Stop")
'
}

bed_start_portal() {
  bed_spawn portal /usr/libexec/xdg-desktop-portal -v
  bed_portal_pid=$!
  bed_wait "the desktop portal" bed_has_name org.freedesktop.portal.Desktop
}

# Restarts the desktop portal offering only the Screenshot portal of the back end, as on a
# desktop whose back end has no ScreenCast.
bed_screenshot_only() {
  mkdir -p "$bed/portals"
  sed 's/^Interfaces=.*/Interfaces=org.freedesktop.impl.portal.Screenshot;/' \
    /usr/share/xdg-desktop-portal/portals/wlr.portal >"$bed/portals/wlr.portal"
  cp /usr/share/xdg-desktop-portal/portals/gtk.portal "$bed/portals/"
  kill "$bed_portal_pid" 2>/dev/null
  wait "$bed_portal_pid" 2>/dev/null
  local i
  for i in $(seq 50); do bed_has_name org.freedesktop.portal.Desktop || break; sleep 0.1; done
  bed_extra_env=(XDG_DESKTOP_PORTAL_DIR="$bed/portals")
  bed_start_portal
  local ok=$?
  bed_extra_env=()
  return $ok
}

bed_uid() {
  if [ "$(id -u)" -eq 0 ]; then id -u "$bed_user"; else id -u; fi
}

bed_tree_has() {
  bed_run swaymsg -t get_tree | grep -q "\"app_id\": \"$1\""
}

bed_stop() {
  [ -n "${bed:-}" ] || return 0
  local peers p i
  # every peer of the bus, the services it started included, then what was started here
  peers=$(bed_run gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':[0-9.]*'" | tr -d "'")
  for p in $peers; do
    bed_run gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$p" 2>/dev/null |
      grep -o '[0-9]\+' | head -1
  done | sort -u | while read -r p; do kill "$p" 2>/dev/null; done
  for p in "${bed_pids[@]}"; do kill "$p" 2>/dev/null; done
  # reaped as they end; whatever ignores the request is ended after 3 s
  (sleep 3; for p in "${bed_pids[@]}"; do kill -9 "$p" 2>/dev/null; done) &
  local killer=$!
  wait "${bed_pids[@]}" 2>/dev/null
  kill "$killer" 2>/dev/null
  wait "$killer" 2>/dev/null
  # anything else still running in this session (its environment names the bed's folder)
  for p in $(pgrep -u "$(bed_uid)"); do
    { tr '\0' '\n' <"/proc/$p/environ" | grep -qx "XDG_RUNTIME_DIR=$bed/run" && kill -9 "$p"; } 2>/dev/null
  done
  bed_pids=()
  rm -rf "$bed"
  bed=
}
