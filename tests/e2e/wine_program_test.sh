#!/usr/bin/env bash
# The Windows program under Wine against Debian's real adb server, driven
# through its window as a user drives it:
#
#   wine_program_test.sh --program-dir DIR --service PROGRAM --service-port PORT
#                        --phone PROGRAM --output DIR
#
# DIR holds VORNA.exe (built to ask http://127.0.0.1:PORT/), the DLLs and Qt
# plugins it loads, bin/img, and ADB/adb.exe: a Windows program that does
# what the tool needs of adb by speaking adb's host protocol to the server
# named by ADB_SERVER_SOCKET. The service and the phones are the Linux
# stand-ins. Like the Linux end-to-end test, the script re-runs itself inside
# new network, mount, host-name and PID namespaces, with a private Wine
# prefix, so ĐÓNG TOOL's taskkill sees only this test's Windows processes.
# A machine that refuses the namespaces fails it.
set -euo pipefail
[ -z "${VORNA_E2E_TRACE:-}" ] || set -x

usage() {
  echo "usage: $0 --program-dir DIR --service PROGRAM --service-port PORT --phone PROGRAM --output DIR" >&2
  exit 2
}

program_dir='' service='' service_port='' phone='' output=''
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --program-dir) program_dir=$2 ;;
    --service) service=$2 ;;
    --service-port) service_port=$2 ;;
    --phone) phone=$2 ;;
    --output) output=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for given in "$program_dir" "$service" "$service_port" "$phone" "$output"; do
  [ -n "$given" ] || usage
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=stage.sh
source "$here/stage.sh"

if [ "${VORNA_E2E_INSIDE:-}" != 1 ]; then
  stage_require adb wine wineboot Xvfb openbox wmctrl xdotool import ip unshare
  [ -f "$program_dir/VORNA.exe" ] && [ -f "$program_dir/ADB/adb.exe" ] \
    || { echo "FAIL: $program_dir lacks VORNA.exe or ADB/adb.exe" >&2; exit 1; }
  program_dir=$(realpath -m "$program_dir") service=$(realpath -m "$service")
  phone=$(realpath -m "$phone") output=$(realpath -m "$output")
  stage_enter_namespaces "$(realpath "$0")" \
    --program-dir "$program_dir" --service "$service" --service-port "$service_port" \
    --phone "$phone" --output "$output"
fi

# ---------------------------------------------------------------------------
# Inside the namespaces: this shell is process 1 of its PID namespace.

# shellcheck source=../support/x_session.sh
source "$here/../support/x_session.sh"
# shellcheck source=window_checks.sh
source "$here/window_checks.sh"

lan_address=198.51.100.7
host_name='vorna-wine'
window_title="DAD VORNA - TOOL KẾT NỐI PHONE THUÊ"
notice="Thông báo thử nghiệm trên Windows"
token_a=WINE-TOKEN-ALPHA-1111
token_b=WINE-TOKEN-BRAVO-2222
payload_mib=8

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  import -window root "$output/failure.png" 2>/dev/null || true
  exit 1
}

output_shown=$output
stage_private_world "$lan_address" "$host_name" program_dir service phone output
mkdir -p "$output"
rm -f "$output"/*.png "$output"/*.txt "$output"/*.log
# The Windows adb.exe and the test's Linux adb share one server on a private
# port; Wine hands the variable to Windows programs unchanged.
export ADB_SERVER_SOCKET=tcp:localhost:15037
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

started_pids=()
cleanup() {
  local run log
  for run in run1 run2; do
    for log in diagnostics stderr; do
      [ ! -f "$work/$run/$log.txt" ] || cp "$work/$run/$log.txt" "$output/${run}_$log.txt"
    done
    [ ! -f "$work/$run/VORNA.log" ] || cp "$work/$run/VORNA.log" "$output/${run}_VORNA.log"
  done
  cp "$work"/*.log "$output/" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  adb kill-server >/dev/null 2>&1 || true
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  x_session_stop
}
trap cleanup EXIT

# --- The world around the program -----------------------------------------

phone_ports=()
stage_start_phones "$phone" phone-a1 phone-a2 phone-b1 phone-b2 || die "a fake phone did not start"

cat >"$work/service.json" <<EOF
{
  "notice": "$notice",
  "tokens": {
    "$token_a": { "days": 30, "rows": [
      $(stage_rental_row 11 A1 "Pixel 7" wine "127.0.0.1:${phone_ports[0]}" "2026-12-01 10:00:00" "Đang thuê"),
      $(stage_rental_row 12 A2 "Galaxy S21" wine "127.0.0.1:${phone_ports[1]}" "2026-12-02 10:00:00" "Đang thuê") ] },
    "$token_b": { "days": 1, "rows": [
      $(stage_rental_row 21 B1 "Redmi Note" wine "127.0.0.1:${phone_ports[2]}" "2026-06-03 08:30:00" "Đang thuê"),
      $(stage_rental_row 22 B2 "Oppo A5" wine "127.0.0.1:${phone_ports[3]}" "2026-06-04 08:30:00" "Đang thuê") ] }
  }
}
EOF
stage_start_listener "$work/service.log" "$service" --listen "127.0.0.1:$service_port" \
  --config "$work/service.json" || die "the rental service did not start"
started_pids+=("$stage_pid")

# The Windows adb only speaks to a running server; the real one starts here.
adb start-server >/dev/null 2>&1 || die "adb start-server on the private port failed"

x_session_start || die "no X session"
wineboot --init >/dev/null 2>&1 || die "wineboot could not make the private Wine prefix"

# --- Helpers ----------------------------------------------------------------

# The Windows processes still running in this test's Wine prefix.
windows_processes() {
  ps -e -o comm= | grep -ixE 'vorna\.exe|adb\.exe' || true
}

# Starts the program from a fresh copy of the program directory; sets
# vorna_pid and window.
start_program() {
  local dir=$1
  mkdir -p "$dir"
  cp -r "$program_dir/." "$dir/"
  printf '%s\r\n' "$token_a" "$token_b" >"$dir/bin/token.txt"
  (cd "$dir" && exec wine ./VORNA.exe >"$dir/diagnostics.txt" 2>"$dir/stderr.txt") &
  vorna_pid=$!
  window=$(x_session_find_window "$window_title" 120) || die "the main window never appeared: $(cat "$dir/stderr.txt")"
  stage_wait_for_line "$dir/diagnostics.txt" "^$notice"$'\r?$' 60 >/dev/null \
    || fail "the diagnostics never showed the service's notice"
}

# Clicks LOAD TOKEN until the service sees its first rental lookup: under
# Wine a click that comes while the new window still settles can be lost.
load_tokens() {
  local seen tries
  seen=$(grep -c 'api-get-maythue' "$work/service.log" || true)
  for tries in 1 2 3; do
    click_button "$window" first
    for _ in $(seq 100); do
      [ "$(grep -c 'api-get-maythue' "$work/service.log" || true)" -gt "$seen" ] && return 0
      sleep 0.1
    done
  done
  die "three clicks on LOAD TOKEN started no lookup"
}

# --- Run 1: LOAD TOKEN, use the phones, reconnect a row, close the window ---

echo "== run 1: LOAD TOKEN, KẾT NỐI DADOZOVOR, then close the window"
run1=$work/run1
start_program "$run1"
load_tokens
wait_for_devices "$run1/diagnostics.txt"
echo "adb lists: ${endpoints[*]}"

expected_targets=$(for port in "${phone_ports[@]}"; do echo "127.0.0.1:$port"; done | sort)
actual_targets=$(relay_lines "$run1/diagnostics.txt" | awk '{ print $3 }' | sort)
[ "$expected_targets" = "$actual_targets" ] \
  || fail "relays target [$actual_targets], not the rented phones [$expected_targets]"

for endpoint in "${endpoints[@]}"; do
  answer=$(adb -s "$endpoint" shell echo "xin chào qua $endpoint" | tr -d '\r') || true
  [ "$answer" = "xin chào qua $endpoint" ] || fail "shell echo through $endpoint answered '$answer'"
  grep -qE "^connected to $endpoint"$'\r?$' "$run1/diagnostics.txt" \
    || fail "the diagnostics do not show adb's 'connected to $endpoint'"
done

payload_bytes=$((payload_mib * 1048576))
head -c "$payload_bytes" /dev/urandom >"$work/payload.bin"
if rates=$(push_pull "${endpoints[0]}" through-relay.bin); then
  read -r relay_push relay_pull <<<"$rates"
  printf '%s MiB through a relay of the Windows program, MiB/s: push %s, pull %s\n' \
    "$payload_mib" "$relay_push" "$relay_pull" | tee "$output/rates.txt"
else
  fail "push and pull through the relay ${endpoints[0]}"
fi

# KẾT NỐI DADOZOVOR: every phone leaves adb, one row is selected, and the
# command brings exactly that row's phone back.
for endpoint in "${endpoints[@]}"; do adb disconnect "$endpoint" >/dev/null 2>&1 || true; done
click_first_table_row "$window"
before=$(wc -l <"$run1/diagnostics.txt")
click_reconnect_button "$window"
reconnected=
for _ in $(seq 120); do
  reconnected=$(tail -n +"$((before + 1))" "$run1/diagnostics.txt" | tr -d '\r' \
    | sed -n 's/^connected to //p' | head -n1) || true
  [ -n "$reconnected" ] && adb devices | grep -qxF "$reconnected	device" && break
  sleep 0.5
done
if [ -z "$reconnected" ]; then
  fail "KẾT NỐI DADOZOVOR reconnected nothing"
else
  listed=$(adb devices | grep -c "^$lan_address:.*	device\$" || true)
  [ "$listed" = 1 ] || fail "after reconnecting one row adb lists $listed relays"
  echo "KẾT NỐI DADOZOVOR reconnected $reconnected"
fi

import -window "$window" "$output/after_load_token.png"

wmctrl -i -c "$window"
x_session_wait_exit "$vorna_pid" 30 || die "the program still runs 30 s after its window was closed"
[ "$x_session_exit_code" = 0 ] || fail "closing the window ended the program with exit code $x_session_exit_code"
stage_log_matches_output "$run1" "$run1/diagnostics.txt" || fail "run 1: VORNA.log differs from standard output"
for endpoint in "${endpoints[@]}"; do adb disconnect "$endpoint" >/dev/null 2>&1 || true; done

# --- Run 2: LOAD TOKEN, then ĐÓNG TOOL ends adb.exe and VORNA.exe ----------

echo "== run 2: LOAD TOKEN, then ĐÓNG TOOL"
run2=$work/run2
start_program "$run2"
load_tokens
wait_for_devices "$run2/diagnostics.txt"
click_button "$window" last
x_session_wait_exit "$vorna_pid" 60 || die "the program still runs 60 s after ĐÓNG TOOL"
# On Windows taskkill /F and the program's own end give exit code 1; Wine
# ends a process that another one terminates with SIGKILL (137).
case $x_session_exit_code in
  1 | 137) ;;
  *) fail "after ĐÓNG TOOL the program ended with $x_session_exit_code, not as taskkill ends it" ;;
esac
# Ended by force, the log still holds every line: none waits in a buffer.
stage_log_matches_output "$run2" "$run2/diagnostics.txt" || fail "run 2: VORNA.log differs from standard output"
left=
for _ in $(seq 100); do
  left=$(windows_processes)
  [ -n "$left" ] || break
  sleep 0.1
done
[ -z "$left" ] || fail "after ĐÓNG TOOL these still run: $left"
# Every disconnect reached the server before adb.exe was ended.
listing=$(adb devices 2>/dev/null)
for endpoint in "${endpoints[@]}"; do
  if grep -qF "$endpoint" <<<"$listing"; then fail "after ĐÓNG TOOL adb still lists $endpoint"; fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; diagnostics and screenshot in $output_shown"
  exit 1
fi
echo "PASS: screenshot, diagnostics and rates in $output_shown"
