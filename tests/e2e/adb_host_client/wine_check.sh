#!/usr/bin/env bash
# The Windows build of adb_host_client under Wine, against Debian's real adb
# server on a private loopback port, with two test phones (fake_adbd): what
# the end-to-end run under Wine relies on. Every command runs under
# pipe_probe.exe (built beside the client), a Windows parent that starts it
# as VORNA starts adb.exe, with pipes for its output. Shows that
# ADB_SERVER_SOCKET reaches the Windows program, that its output and exit
# codes reach a Windows parent, that it connects (two phones at once, as
# LOAD TOKEN does), lists and disconnects the phones in the real server, and
# that it fails within its bound once no server is there.
#
#   wine_check.sh --client BUILD-WIN/.../adb_host_client.exe --phone BUILD/.../fake_adbd
#
# Wine runs in $WINEPREFIX when set, else in a prefix beside the client
# (made on first use). Needs wine and adb (tools/deps.sh installs both).
# Exit code 0 when every check passed, 1 otherwise.
set -uo pipefail

client=""
phone=""
while [ $# -gt 0 ]; do
  case "$1" in
    --client) client="$2"; shift 2 ;;
    --phone) phone="$2"; shift 2 ;;
    *) echo "usage: $0 --client adb_host_client.exe --phone fake_adbd" >&2; exit 2 ;;
  esac
done
[ -f "$client" ] || { echo "no Windows build of adb_host_client at '$client'" >&2; exit 1; }
probe="$(dirname "$client")/pipe_probe.exe"
[ -f "$probe" ] || { echo "no pipe_probe.exe beside the client ('$probe')" >&2; exit 1; }
[ -x "$phone" ] || { echo "no fake_adbd at '$phone'" >&2; exit 1; }
command -v wine >/dev/null || { echo "wine is not installed (tools/deps.sh: wine64)" >&2; exit 1; }
[ -x /usr/bin/adb ] || { echo "Debian's adb is not installed at /usr/bin/adb (package adb)" >&2; exit 1; }

export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$client")" && pwd)/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

work="$(mktemp -d "${TMPDIR:-/tmp}/adb-host-client-wine.XXXXXX")"
# The adb server keeps its key under HOME: a private one.
export HOME="$work"
unset ANDROID_ADB_SERVER_PORT ANDROID_ADB_SERVER_ADDRESS
phone_pids=()
server_socket=""

cleanup() {
  if [ -n "$server_socket" ]; then
    ADB_SERVER_SOCKET="$server_socket" timeout 30 /usr/bin/adb kill-server >/dev/null 2>&1
  fi
  for pid in "${phone_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the Windows client under Wine, started by pipe_probe (bounded); what
# came through the pipes, with the CRs of Windows line ends removed, lands in
# $work/out and $work/err, the exit code in $rc.
# With CLIENT_OUT set, the output goes to $CLIENT_OUT.out and .err instead.
client_run() {
  local base="${CLIENT_OUT:-$work/}"
  timeout 120 wine "$probe" "$windows_client" "$@" >"${base}out.raw" 2>"${base}err.raw"
  rc=$?
  tr -d '\r' <"${base}out.raw" >"${base}out"
  tr -d '\r' <"${base}err.raw" >"${base}err"
}

# Lists until the listing shows exactly the devices given (bounded): the
# server lists a phone as a device once the handshake that follows
# `connect` is done. Sets $listing to the last listing seen.
listing_becomes() {
  local wanted="List of devices attached" endpoint
  for endpoint in "$@"; do
    wanted="$wanted"$'\n'"$endpoint"$'\t'"device"
  done
  for _ in $(seq 20); do
    client_run devices
    listing="$(cat "$work/out")"
    [ "$rc" = 0 ] && [ "$listing" = "$wanted" ] && return 0
    sleep 0.5
  done
  return 1
}

# expect CODE STDOUT STDERR -- ARGS...: one client run and what it must give.
expect() {
  local code="$1" out="$2" err="$3" before="$failures"
  shift 4
  client_run "$@"
  local label="adb_host_client.exe $*"
  [ "$rc" = "$code" ] || fail "$label: exit code $rc, wanted $code"
  [ "$(cat "$work/out")" = "$out" ] || fail "$label: printed '$(cat "$work/out")', wanted '$out'"
  [ "$(cat "$work/err")" = "$err" ] || fail "$label: said '$(cat "$work/err")' on stderr, wanted '$err'"
  [ "$failures" = "$before" ] && echo "ok: $label"
}

# The phones, on loopback ports of their own choosing.
endpoints=()
for name in phone0 phone1; do
  "$phone" --listen 127.0.0.1:0 >"$work/$name.log" 2>&1 &
  phone_pids+=($!)
  endpoint=""
  for _ in $(seq 200); do
    endpoint="$(sed -n 's/^listening on //p' "$work/$name.log")"
    [ -n "$endpoint" ] && break
    sleep 0.05
  done
  [ -n "$endpoint" ] || { echo "a test phone did not start: $(cat "$work/$name.log")" >&2; exit 1; }
  endpoints+=("$endpoint")
done
# adb lists devices sorted by serial.
mapfile -t sorted < <(printf '%s\n' "${endpoints[@]}" | sort)

# The real adb server on a free private port ("localhost" keeps it local).
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    continue  # taken
  fi
  if ADB_SERVER_SOCKET="tcp:localhost:$port" timeout 30 /usr/bin/adb start-server >/dev/null 2>&1; then
    server_socket="tcp:localhost:$port"
    break
  fi
done
[ -n "$server_socket" ] || { echo "could not start an adb server on a private port" >&2; exit 1; }
export ADB_SERVER_SOCKET="$server_socket"
[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1
windows_client="$(winepath -w "$client")"

expect 0 "" "" -- start-server
# Both phones at once, as LOAD TOKEN starts one connect per phone.
connects=()
for i in 0 1; do
  CLIENT_OUT="$work/connect$i." client_run connect "${endpoints[$i]}" &
  connects+=($!)
done
wait "${connects[@]}"
for i in 0 1; do
  if [ "$(cat "$work/connect$i.out")" = "connected to ${endpoints[$i]}" ]; then
    echo "ok: adb_host_client.exe connect ${endpoints[$i]} (two at once)"
  else
    fail "adb_host_client.exe connect ${endpoints[$i]}: printed '$(cat "$work/connect$i.out")' '$(cat "$work/connect$i.err")'"
  fi
done
if listing_becomes "${sorted[@]}"; then
  echo "ok: adb_host_client.exe devices lists both phones"
else
  fail "adb_host_client.exe devices: exit code $rc, printed '$listing'"
fi
# The real client sees what the Windows one did.
for endpoint in "${endpoints[@]}"; do
  /usr/bin/adb devices | grep -qxF "$endpoint	device" || fail "Debian's adb does not list $endpoint as a device"
done
expect 0 "disconnected ${endpoints[0]}" "" -- disconnect "${endpoints[0]}"
expect 1 "" "error: no such device '${endpoints[0]}'" -- disconnect "${endpoints[0]}"
if listing_becomes "${endpoints[1]}"; then
  echo "ok: adb_host_client.exe devices lists the phone left"
else
  fail "adb_host_client.exe devices after a disconnect: exit code $rc, printed '$listing'"
fi
expect 0 "disconnected everything" "" -- disconnect
if listing_becomes; then
  echo "ok: adb_host_client.exe devices lists no phone"
else
  fail "adb_host_client.exe devices after disconnecting everything: exit code $rc, printed '$listing'"
fi
expect 0 "" "" -- kill-server
no_server="* no adb server answers at $server_socket; adb_host_client starts none (run \`adb start-server\` first)"
expect 1 "" "$no_server
adb: failed to check server version: cannot connect to daemon at $server_socket: Connection refused" -- devices
expect 0 "" "cannot connect to daemon at $server_socket: Connection refused" -- kill-server

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
