#!/usr/bin/env bash
# The Linux release artefact: its name, its folder, its signature (checked with the minisign
# tool against the public key), and that it runs where a user unpacks it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program="$root/build/src/update/update_test_program"
[ -x "$program" ] || "$root/scripts/build" update_test_program >/dev/null
. "$root/tests/support/suite.sh"
version=$quorvel_version
name="quorvel-$version-linux-$(uname -m).tar.gz"
# a throw-away key pair without a password
minisign -G -W -p "$tmp/release.pub" -s "$tmp/release.key" >/dev/null
made=$("$root/scripts/package" --key "$tmp/release.key" --public-key "$tmp/release.pub" \
  --program "$program" --out "$tmp/dist" 2>"$tmp/package.err")
check_cmd "the artefact is named as the feed expects" test "$made" = "$tmp/dist/$name"
check_cmd "one folder with the program, desktop entry, icon and README" \
  bash -c "diff <(tar -tzf '$tmp/dist/$name' | sort) <(printf '%s\n' quorvel/ quorvel/README quorvel/com.quorvel.desktop.desktop quorvel/quorvel quorvel/quorvel.svg)"
check_cmd "the signature holds for the public key" \
  minisign -V -p "$tmp/release.pub" -m "$tmp/dist/$name" -x "$tmp/dist/$name.minisig"
check_cmd "the trusted comment names the file and the version" \
  grep -qP "^trusted comment: timestamp:[0-9]+\tfile:$name\tversion:$version$" "$tmp/dist/$name.minisig"
printf 'tampered' >>"$tmp/dist/$name"
check_cmd "a changed artefact fails the signature" \
  bash -c "! minisign -V -p '$tmp/release.pub' -m '$tmp/dist/$name' -x '$tmp/dist/$name.minisig'"

# a user unpacks the artefact into a folder of their own and runs it from there
"$root/scripts/package" --key "$tmp/release.key" --public-key "$tmp/release.pub" \
  --program "$program" --out "$tmp/dist" >/dev/null 2>&1
mkdir -p "$tmp/home/.local/opt"
tar -xzf "$tmp/dist/$name" -C "$tmp/home/.local/opt"
check_cmd "the unpacked program runs" \
  bash -c "test \"\$('$tmp/home/.local/opt/quorvel/quorvel' --version)\" = 'version $version'"
check_cmd "the README tells how to install into ~/.local" grep -q "tar -xzf $name -C ~/.local/opt" \
  "$tmp/home/.local/opt/quorvel/README"
check_cmd "the desktop entry starts quorvel" grep -qx "Exec=quorvel" \
  "$tmp/home/.local/opt/quorvel/com.quorvel.desktop.desktop"

suite_end package
