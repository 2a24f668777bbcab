#!/usr/bin/env bash
# The kept session through the headless program, one request per start (like runs of the app):
# kept across restarts in a private Secret Service, forgotten when not persisted, never in the
# log, and a plain KEYCHAIN_UNAVAILABLE when there is no Secret Service at all.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bridge="$root/build/tools/bridge/quorvel-bridge"
with_keyring="$root/tests/support/with-keyring"
token="rt-suite-c0ffee-4242"
session='{"refreshToken":"'$token'","refreshExpiresAt":"2030-01-01T00:00:00.000Z","email":"ada@example.com","userId":"user-1","organisationId":"org-1","organisationName":"Engines","deviceId":"device-1"}'

# Inside with-keyring: run the steps and print one "PASS name" or "FAIL name ..." per check.
if [ "${1:-}" = --inside ]; then
  ask() {  # <command> <args json>
    printf '{"id":1,"cmd":"%s","args":%s}\n' "$1" "$2" |
      timeout 30 env -i PATH="$PATH" HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
        ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
        "$bridge" 2>>"$HOME/stderr"
  }
  check() {  # <name> <expected> <actual>
    if [ "$2" = "$3" ]; then echo "PASS $1"; else echo "FAIL $1"; echo "  expected: $2"; echo "  got:      $3"; fi
  }
  case "$2" in
    unlocked)
      check "nothing kept at first" '{"id":1,"ok":null}' "$(ask session_load '{}')"
      check "save and keep" '{"id":1,"ok":null}' "$(ask session_save '{"persist":true,"session":'"$session"'}')"
      check "kept across a restart" '{"id":1,"ok":'"$session"'}' "$(ask session_load '{}')"
      check "another client sees the item" "$session" \
        "$(secret-tool lookup service com.quorvel.desktop account session)"
      check "save for this run only" '{"id":1,"ok":null}' "$(ask session_save '{"persist":false,"session":'"$session"'}')"
      check "not kept after a restart" '{"id":1,"ok":null}' "$(ask session_load '{}')"
      ask session_save '{"persist":true,"session":'"$session"'}' >/dev/null
      check "clear" '{"id":1,"ok":null}' "$(ask session_clear '{}')"
      check "cleared after a restart" '{"id":1,"ok":null}' "$(ask session_load '{}')"
      printf %s '{"refreshToken":"","userId":"u"}' |
        secret-tool store --label=x service com.quorvel.desktop account session
      check "an invalid kept item is dropped" '{"id":1,"ok":null}' "$(ask session_load '{}')"
      check "and its warning logged" yes \
        "$(grep -q 'WARN quorvel_desktop_lib::state::session: the kept session in the keychain was invalid; removing it' "$HOME/stderr" && echo yes)"
      check "and it is gone" "" "$(secret-tool lookup service com.quorvel.desktop account session)"
      ;;
    no-bus)
      none='{"id":1,"err":{"code":"KEYCHAIN_UNAVAILABLE","message":"no keychain or secret service"}}'
      check "load without a secret service" "$none" "$(ask session_load '{}')"
      check "save without a secret service" "$none" "$(ask session_save '{"persist":true,"session":'"$session"'}')"
      check "clear without a secret service" '{"id":1,"ok":null}' "$(ask session_clear '{}')"
      ;;
  esac
  logs=$(cat "$HOME/stderr" "$HOME"/.local/state/com.quorvel.desktop/quorvel.log* 2>/dev/null)
  check "the token never reaches the log ($2)" no "$(grep -qF "$token" <<<"$logs" && echo yes || echo no)"
  exit 0
fi

[ -x "$bridge" ] || "$root/scripts/build" quorvel-bridge >/dev/null
out=$("$with_keyring" --unlocked "$0" --inside unlocked 2>/dev/null; "$with_keyring" --no-bus "$0" --inside no-bus 2>/dev/null)
echo "$out"
passed=$(grep -c '^PASS ' <<<"$out")
failed=$(grep -c '^FAIL ' <<<"$out")
[ "$passed" -gt 0 ] || failed=$((failed + 1))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
