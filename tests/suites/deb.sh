#!/usr/bin/env bash
# The Debian package: its name, layout and metadata (lintian, desktop-file-validate and
# appstreamcli validate find nothing to fault), Depends worked out from the program, and that
# `apt-get install ./quorvel_VERSION_ARCH.deb` installs it, `quorvel --version` starts, the
# installed program's login item starts /usr/bin/quorvel, and `apt-get purge` leaves nothing
# behind.
#
# The install runs in a throw-away root: this machine's own file system seen through an
# overlay in a private mount namespace, so apt and dpkg work as they would here while every
# change lands in a temporary layer. Where no overlay can be mounted (no privileges, no
# overlayfs) it runs on the machine itself, after checking that no quorvel package is there,
# and the purge is checked against file lists taken before and after.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# the development build's program, already built by scripts/test (a release build would
# cost minutes for the same layout and libraries)
program="$root/build/src/quorvel"
[ -x "$program" ] || "$root/scripts/build" quorvel >/dev/null
. "$root/tests/support/suite.sh"
version=$quorvel_version
arch=$(dpkg --print-architecture)
name="quorvel_${version}_$arch.deb"

made=$("$root/scripts/package" --deb --program "$program" --out "$tmp/dist" 2>"$tmp/package.err")
check "the package is named quorvel_VERSION_ARCH.deb" "$tmp/dist/$name" "$made"
deb="$tmp/dist/$name"
if [ ! -f "$deb" ]; then
  fail "no package was made" "$(cat "$tmp/package.err")"
  suite_end deb
  exit
fi

# --- what is in it ---------------------------------------------------------------------------
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./|/|' | sort)
expected=$(
  printf '%s\n' /usr/bin/quorvel /usr/lib/quorvel/quorvel /usr/lib/quorvel/system-package \
    /usr/share/applications/com.quorvel.desktop.desktop \
    /usr/share/metainfo/com.quorvel.desktop.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/com.quorvel.desktop.svg \
    /usr/share/doc/quorvel/README /usr/share/doc/quorvel/copyright /usr/share/doc/quorvel/changelog.gz \
    /usr/share/man/man1/quorvel.1.gz
  for px in 16 24 32 48 64 128 256 512; do echo "/usr/share/icons/hicolor/${px}x$px/apps/com.quorvel.desktop.png"; done
)
check "the program, its launcher, desktop entry, icons, metainfo, manual and documents" \
  "$(sort <<<"$expected")" "$files"
check "/usr/bin/quorvel starts the program in /usr/lib/quorvel" "../lib/quorvel/quorvel" \
  "$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/quorvel" {print $8}')"
check "everything belongs to root" "" "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"

mkdir -p "$tmp/x"
dpkg-deb -x "$deb" "$tmp/x"
depends=$(dpkg-deb -f "$deb" Depends)
# what the program links, as dpkg-shlibdeps found it: no hand-written list
for lib in libc6 libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libwebp7 libsodium23 libcurl4; do
  check_cmd "Depends names $lib" grep -qE "(^|, )$lib( |,|$)" <<<"$depends"
done
check_cmd "the icons are PNG files of their sizes" bash -c "
  for px in 16 48 256; do
    file '$tmp/x/usr/share/icons/hicolor/'\${px}x\$px/apps/com.quorvel.desktop.png | grep -q \"PNG image data, \$px x \$px\" || exit 1
  done"
check "the package's copy names its launcher" "launcher=/usr/bin/quorvel" \
  "$(grep '^launcher=' "$tmp/x/usr/lib/quorvel/system-package")"

# --- Debian's checks ---------------------------------------------------------------------------
check_cmd "lintian finds no error and no warning" lintian --fail-on error,warning "$deb"
check_cmd "desktop-file-validate accepts the desktop entry" \
  desktop-file-validate "$tmp/x/usr/share/applications/com.quorvel.desktop.desktop"
check_cmd "appstreamcli validate accepts the metainfo" \
  appstreamcli validate --no-net "$tmp/x/usr/share/metainfo/com.quorvel.desktop.metainfo.xml"
metainfo="$tmp/x/usr/share/metainfo/com.quorvel.desktop.metainfo.xml"
check_cmd "the metainfo has a description, this release and a screenshot" bash -c "
  grep -q '<description>' '$metainfo' &&
  grep -qE '<release version=\"$version\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"' '$metainfo' &&
  grep -q '<screenshot type=\"default\">' '$metainfo' &&
  grep -q '<launchable type=\"desktop-id\">com.quorvel.desktop.desktop</launchable>' '$metainfo'"

# --- install, start, remove ----------------------------------------------------------------------
# What apt, dpkg and the package's triggers may touch; compared before and after (the caches
# that triggers rebuild are left out: they are the system's, rebuilt for every package).
list_files() {
  find /usr/bin /usr/lib/quorvel /usr/share/applications /usr/share/icons/hicolor /usr/share/metainfo \
    /usr/share/doc/quorvel /usr/share/man/man1 /etc/xdg/autostart /var/lib/dpkg/info 2>/dev/null |
    grep -vE '/(mimeinfo\.cache|icon-theme\.cache|index\.theme)$' | sort
}
export -f list_files

# Runs as root in the root it is given: lists, installs, starts, lists the package's files,
# purges, lists again. What it finds goes to files in $out, read back below.
install_run() {  # <out folder>
  local out=$1
  export DEBIAN_FRONTEND=noninteractive
  list_files >"$out/before"
  (cd "$out" && apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "./$name") \
    >"$out/install.log" 2>&1
  echo $? >"$out/install.rc"
  dpkg-query -W -f='${Status} ${Version}' quorvel >"$out/status.installed" 2>&1
  dpkg -L quorvel >"$out/dpkg-L" 2>&1
  (cd /tmp && quorvel --version) >"$out/version" 2>&1
  command -v quorvel >"$out/which" 2>&1
  # a start of the installed program, in a home of its own on a virtual display: at launch its
  # login item follows "Start on login" (on by default) and names the launcher
  local home
  home=$(mktemp -d)
  mkdir -m 0700 "$home/run"
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state \
    XDG_RUNTIME_DIR=$home/run NO_AT_BRIDGE=1 xvfb-run -a bash -c '
      quorvel & program=$!
      for _ in $(seq 80); do
        [ -s "$XDG_CONFIG_HOME/autostart/com.quorvel.desktop.desktop" ] && break
        sleep 0.25
      done
      kill $program; wait $program' >"$out/start.log" 2>&1
  cp "$home/config/autostart/com.quorvel.desktop.desktop" "$out/autostart" 2>/dev/null
  rm -rf "$home"
  apt-get purge -y -q -o DPkg::Lock::Timeout=120 quorvel >"$out/purge.log" 2>&1
  echo $? >"$out/purge.rc"
  dpkg-query -W -f='${Status}' quorvel >"$out/status.purged" 2>&1
  list_files >"$out/after"
}
export -f install_run
export name

run="$tmp/run"
mkdir -p "$run"
cp "$deb" "$run/"
chmod -R a+rX "$tmp"
where=""
# the throw-away root: the machine's root behind an overlay whose upper layer is a tmpfs, all
# in a mount namespace of its own that ends with the script
overlay_script='
  set -e
  layer=$(mktemp -d)
  mount -t tmpfs tmpfs "$layer"
  mkdir "$layer/upper" "$layer/work" "$layer/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
  mount -t proc proc "$layer/root/proc"
  mount --rbind /dev "$layer/root/dev"
  mount --rbind /sys "$layer/root/sys"
  mkdir -p "$layer/root/$RUN"
  mount --bind "$RUN" "$layer/root/$RUN"
  chroot "$layer/root" /bin/bash -c "install_run \"$RUN\""
'
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
  RUN=$run unshare --mount --propagation private bash -c "$overlay_script" >"$tmp/overlay.log" 2>&1; then
  where="throw-away root"
elif [ "$(id -u)" -eq 0 ]; then
  echo "deb: no overlay root here ($(tail -1 "$tmp/overlay.log")); installing on this machine" >&2
  if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q 'install ok installed'; then
    fail "a quorvel package is already installed here: not touched"
  else
    where="this machine"
    install_run "$run"
  fi
else
  fail "installing needs root (a throw-away root or this machine)"
fi

if [ -n "$where" ]; then
  echo "deb: installed and purged in: $where" >&2
  check "apt-get installs the package ($where)" 0 "$(cat "$run/install.rc")"
  [ "$(cat "$run/install.rc")" = 0 ] || sed 's/^/    /' "$run/install.log"
  check "dpkg knows it as installed" "install ok installed $version" "$(cat "$run/status.installed")"
  check "quorvel is the launcher in /usr/bin" /usr/bin/quorvel "$(cat "$run/which")"
  check "quorvel --version starts the installed program" "version $version" "$(cat "$run/version")"
  check "start on login starts the launcher, not the program's folder" 'Exec="/usr/bin/quorvel"' \
    "$(grep '^Exec=' "$run/autostart" 2>/dev/null || tail -5 "$run/start.log")"
  check "dpkg -L lists every file of the package" "" "$(comm -23 <(sort <<<"$expected") <(sort "$run/dpkg-L"))"
  check "apt-get purge removes it" 0 "$(cat "$run/purge.rc")"
  check_cmd "dpkg no longer knows it" bash -c "! grep -q 'install ok installed' '$run/status.purged'"
  check "nothing is left behind" "" "$(diff "$run/before" "$run/after")"
fi
# this machine itself never kept anything of it
check "this machine has no quorvel package" "" "$(dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep 'install ok installed')"
check_cmd "this machine has no /usr/lib/quorvel" test ! -e /usr/lib/quorvel

suite_end deb
