#!/usr/bin/env bash
# The real program against Debian's real adb, driven through its window as a
# user drives it:
#
#   real_program_test.sh --vorna PROGRAM --images DIR --service PROGRAM
#                        --service-port PORT --phone PROGRAM --output DIR
#
# PROGRAM for --vorna is a build of VORNA whose rental service address is
# http://127.0.0.1:PORT/. The script re-runs itself inside new network, mount,
# host-name and PID namespaces: loopback holds the test LAN address, the host
# name resolves to it through a hosts file mounted over /etc/hosts, /tmp is
# private, and ending processes by name (ĐÓNG TOOL) sees only this test's
# processes. Nothing leaves the namespaces, and everything in them ends with
# the script. The screenshot, the program's diagnostics and the measured
# rates are left in DIR. A machine that refuses the namespaces fails it.
set -euo pipefail
# VORNA_E2E_TRACE=1 traces every command, inside the namespaces too.
[ -z "${VORNA_E2E_TRACE:-}" ] || set -x

usage() {
  echo "usage: $0 --vorna PROGRAM --images DIR --service PROGRAM --service-port PORT --phone PROGRAM --output DIR" >&2
  exit 2
}

vorna='' images='' service='' service_port='' phone='' output=''
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --vorna) vorna=$2 ;;
    --images) images=$2 ;;
    --service) service=$2 ;;
    --service-port) service_port=$2 ;;
    --phone) phone=$2 ;;
    --output) output=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for given in "$vorna" "$images" "$service" "$service_port" "$phone" "$output"; do
  [ -n "$given" ] || usage
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=stage.sh
source "$here/stage.sh"

if [ "${VORNA_E2E_INSIDE:-}" != 1 ]; then
  stage_require adb Xvfb openbox wmctrl xdotool import ip unshare
  vorna=$(realpath -m "$vorna") images=$(realpath -m "$images") service=$(realpath -m "$service")
  phone=$(realpath -m "$phone") output=$(realpath -m "$output")
  stage_enter_namespaces "$(realpath "$0")" \
    --vorna "$vorna" --images "$images" --service "$service" --service-port "$service_port" \
    --phone "$phone" --output "$output"
fi

# ---------------------------------------------------------------------------
# Inside the namespaces: this shell is process 1 of its PID namespace.

# shellcheck source=../support/x_session.sh
source "$here/../support/x_session.sh"
# shellcheck source=window_checks.sh
source "$here/window_checks.sh"

lan_address=198.51.100.7
host_name='vorna-e2e'
window_title="DAD VORNA - TOOL KẾT NỐI PHONE THUÊ"
notice="Thông báo thử nghiệm: chào mừng đến DAD VORNA"
token_a=E2E-TOKEN-ALPHA-1111
token_b=E2E-TOKEN-BRAVO-2222
token_empty=E2E-TOKEN-EMPTY-3333
payload_mib=8

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  exit 1
}

output_shown=$output
stage_private_world "$lan_address" "$host_name" vorna images service phone output
mkdir -p "$output"
rm -f "$output"/*.png "$output"/*.txt "$output"/*.log
# The program's adb and the test's adb share one server on a private port.
export ADB_SERVER_SOCKET=tcp:localhost:15037

started_pids=()
cleanup() {
  # Whatever the outcome, keep what the program and its world wrote.
  local run log
  for run in run1 run2; do
    for log in diagnostics stderr; do
      [ ! -f "$work/$run/$log.txt" ] || cp "$work/$run/$log.txt" "$output/${run}_$log.txt"
    done
    [ ! -f "$work/$run/VORNA.log" ] || cp "$work/$run/VORNA.log" "$output/${run}_VORNA.log"
  done
  cp "$work"/*.log "$output/" 2>/dev/null || true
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
      $(stage_rental_row 11 A1 "Pixel 7" e2e "127.0.0.1:${phone_ports[0]}" "2026-12-01 10:00:00" "Đang thuê"),
      $(stage_rental_row 12 A2 "Galaxy S21" e2e "127.0.0.1:${phone_ports[1]}" "2026-12-02 10:00:00" "Đang thuê") ] },
    "$token_b": { "days": 1, "rows": [
      $(stage_rental_row 21 B1 "Redmi Note" e2e "127.0.0.1:${phone_ports[2]}" "2026-06-03 08:30:00" "Đang thuê"),
      $(stage_rental_row 22 B2 "Oppo A5" e2e "127.0.0.1:${phone_ports[3]}" "2026-06-04 08:30:00" "Đang thuê") ] },
    "$token_empty": { "days": 9, "rows": [] }
  }
}
EOF
stage_start_listener "$work/service.log" "$service" --listen "127.0.0.1:$service_port" \
  --config "$work/service.json" || die "the rental service did not start"
started_pids+=("$stage_pid")

x_session_start || die "no X session"

# No adb server runs yet: the program's first connects, one per phone and all
# at once, must start it without losing any phone.

# Starts the program from a fresh working directory; sets vorna_pid and window.
start_program() {
  local dir=$1
  stage_program_dir "$dir" "$vorna" "$images" "$token_a" "$token_b" "$token_empty"
  (cd "$dir" && exec ./VORNA >"$dir/diagnostics.txt" 2>"$dir/stderr.txt") &
  vorna_pid=$!
  window=$(x_session_find_window "$window_title" 60) || die "the main window never appeared: $(cat "$dir/stderr.txt")"
  # The notice monitor's first call is back once its line is written; the
  # window is then built, shown and takes clicks.
  stage_wait_for_line "$dir/diagnostics.txt" "^$notice\$" 30 >/dev/null \
    || fail "the diagnostics never showed the service's notice"
}

# --- Run 1: LOAD TOKEN, use the phones through the relays, close the window -

echo "== run 1: LOAD TOKEN, then close the window"
run1=$work/run1
start_program "$run1"
click_button "$window" first
wait_for_devices "$run1/diagnostics.txt"
echo "adb lists: ${endpoints[*]}"

# Every relay targets one of the rented phones, each phone once.
expected_targets=$(for port in "${phone_ports[@]}"; do echo "127.0.0.1:$port"; done | sort)
actual_targets=$(relay_lines "$run1/diagnostics.txt" | awk '{ print $3 }' | sort)
[ "$expected_targets" = "$actual_targets" ] \
  || fail "relays target [$actual_targets], not the rented phones [$expected_targets]"

# Every network device adb lists is a relay the diagnostics named.
while read -r serial state; do
  case $serial in
    "$lan_address":*)
      printf '%s\n' "${endpoints[@]}" | grep -qxF "$serial" || fail "adb lists $serial ($state), which no relay line named" ;;
  esac
done < <(adb devices | tail -n +2)

for endpoint in "${endpoints[@]}"; do
  answer=$(adb -s "$endpoint" shell echo "xin chào qua $endpoint" | tr -d '\r') || true
  [ "$answer" = "xin chào qua $endpoint" ] || fail "shell echo through $endpoint answered '$answer'"
done

# adb connects on its own only after `connect`, and its diagnostics line is
# adb's own output.
for endpoint in "${endpoints[@]}"; do
  grep -qxF "connected to $endpoint" "$run1/diagnostics.txt" \
    || fail "the diagnostics do not show adb's 'connected to $endpoint'"
done

# The relays listen on the LAN address only.
for endpoint in "${endpoints[@]}"; do
  port=${endpoint##*:}
  if error=$(timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>&1); then
    fail "127.0.0.1:$port accepted a connection"
  elif ! grep -q "refused" <<<"$error"; then
    fail "127.0.0.1:$port was not refused: $error"
  fi
done

# A few MiB through the first relay, and the same directly to its phone.
payload_bytes=$((payload_mib * 1048576))
head -c "$payload_bytes" /dev/urandom >"$work/payload.bin"
relayed=${endpoints[0]}
phone_of_relay=$(relay_lines "$run1/diagnostics.txt" | awk -v e="$relayed" '$1 == e { print $3 }')
if rates_relay=$(push_pull "$relayed" through-relay.bin); then
  adb connect "$phone_of_relay" >/dev/null
  for _ in $(seq 60); do adb devices | grep -qxF "$phone_of_relay	device" && break; sleep 0.5; done
  if rates_direct=$(push_pull "$phone_of_relay" direct.bin); then
    read -r relay_push relay_pull <<<"$rates_relay"
    read -r direct_push direct_pull <<<"$rates_direct"
    printf '%s MiB, MiB/s     push   pull\nthrough the relay  %6s %6s\ndirect to phone    %6s %6s\n' \
      "$payload_mib" "$relay_push" "$relay_pull" "$direct_push" "$direct_pull" | tee "$output/rates.txt"
  else
    fail "push and pull directly to $phone_of_relay"
  fi
  adb disconnect "$phone_of_relay" >/dev/null || true
else
  fail "push and pull through the relay $relayed"
fi

# The window after LOAD TOKEN, with its rows, and the diagnostics beside it.
import -window "$window" "$output/after_load_token.png"

wmctrl -i -c "$window"
x_session_wait_exit "$vorna_pid" 15 || die "the program still runs 15 s after its window was closed"
[ "$x_session_exit_code" = 0 ] || fail "closing the window ended the program with exit code $x_session_exit_code"
stage_log_matches_output "$run1" "$run1/diagnostics.txt" || fail "run 1: VORNA.log differs from standard output"
run1_endpoints=("${endpoints[@]}")

# --- Run 2: LOAD TOKEN, then ĐÓNG TOOL ends adb and every VORNA -------------

echo "== run 2: LOAD TOKEN, then ĐÓNG TOOL"
run2=$work/run2
start_program "$run2"
click_button "$window" first
wait_for_devices "$run2/diagnostics.txt"
echo "adb lists: ${endpoints[*]}"
click_button "$window" last
x_session_wait_exit "$vorna_pid" 30 || die "the program still runs 30 s after ĐÓNG TOOL"
# 128 + SIGKILL: the program was ended by force, as ĐÓNG TOOL ends it.
[ "$x_session_exit_code" = 137 ] || fail "after ĐÓNG TOOL the program ended with $x_session_exit_code, not by SIGKILL"
# Ended by force, the log still holds every line: none waits in a buffer.
stage_log_matches_output "$run2" "$run2/diagnostics.txt" || fail "run 2: VORNA.log differs from standard output"

# A disconnect whose adb started just before the kill may still be ending.
left=
for _ in $(seq 100); do
  left=$(ps -e -o pid=,comm= | awk '$2 == "adb" || $2 == "VORNA"')
  [ -n "$left" ] || break
  sleep 0.1
done
[ -z "$left" ] || fail "after ĐÓNG TOOL these still run: $left"

# A new adb server knows none of the relays.
listing=$(adb devices 2>/dev/null)
for endpoint in "${run1_endpoints[@]}" "${endpoints[@]}"; do
  if grep -qF "$endpoint" <<<"$listing"; then fail "a new adb server still lists $endpoint: $listing"; fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; diagnostics and screenshot in $output_shown"
  exit 1
fi
echo "PASS: screenshot, diagnostics and rates in $output_shown"
