#!/usr/bin/env bash
# Tries the tool without a rental account:
#
#   tools/demo.sh BUILD_DIR
#
# BUILD_DIR is a build with the tests on, in which the targets vorna_demo,
# test_rental_service and fake_adbd are built. The script starts the stand-in
# rental service on its loopback port and three fake phones on loopback,
# lays out BUILD_DIR/tests/e2e/demo as the program's working directory (a demo
# bin/token.txt beside the program, bin/img, ADB/adb), starts an adb server of
# its own on a private port and launches the tool. Press LOAD TOKEN: the
# phones appear in the table and in that server's `adb devices`. When the tool
# ends, the script stops what it started. Only the tool's own relays listen
# beyond loopback, on the machine's LAN address.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
# shellcheck source=../tests/e2e/stage.sh
source "$root/tests/e2e/stage.sh"

demo=$build/tests/e2e/demo
program=$demo/VORNA
service=$build/tests/support/test_rental_service
phone=$build/tests/e2e/fake_adbd/fake_adbd
for built in "$program" "$service" "$phone"; do
  [ -x "$built" ] || {
    echo "missing $built: build the targets vorna_demo test_rental_service fake_adbd in $build" >&2
    exit 1
  }
done
command -v adb >/dev/null || { echo "adb is not installed (Debian package adb)" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found. Run the demo under a virtual X server instead, e.g. xvfb-run -a" >&2
  exit 1
fi
service_port=$(cat "$demo/service_port.txt")

started_pids=()
adb_started=
cleanup() {
  [ -z "$adb_started" ] || adb kill-server >/dev/null 2>&1 || true
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap "exit 130" INT TERM

# A private adb server, so that the demo's devices stay apart from the ones
# the machine's usual adb server (port 5037) may hold. adb 29 wants
# "localhost" here: "127.0.0.1" would make it a remote server.
adb_port=
for candidate in $(seq 15137 15199); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    adb_port=$candidate
    break
  fi
done
[ -n "$adb_port" ] || { echo "no free port for the demo's adb server in 15137-15199" >&2; exit 1; }
export ADB_SERVER_SOCKET=tcp:localhost:$adb_port

logs=$demo/logs
mkdir -p "$logs"
phone_endpoints=()
for serial in demo-phone-1 demo-phone-2 demo-phone-3; do
  stage_start_listener "$logs/$serial.log" "$phone" --listen 127.0.0.1:0 --serial "$serial"
  started_pids+=("$stage_pid")
  phone_endpoints+=("127.0.0.1:$stage_port")
done

cat >"$demo/service.json" <<EOF
{
  "notice": "Bản demo: dịch vụ thuê và điện thoại đều chạy trên máy này. Bấm <b>LOAD TOKEN</b>.",
  "tokens": {
    "DEMO-TOKEN-0001": { "days": 30, "rows": [
      $(stage_rental_row 1 D1 "Demo Pixel" 1 "${phone_endpoints[0]}" "2030-01-01 00:00:00" "Đang thuê"),
      $(stage_rental_row 2 D2 "Demo Galaxy" 2 "${phone_endpoints[1]}" "2030-01-01 00:00:00" "Đang thuê") ] },
    "DEMO-TOKEN-0002": { "days": 1, "rows": [
      $(stage_rental_row 3 D3 "Demo Redmi" 3 "${phone_endpoints[2]}" "2030-01-02 00:00:00" "Đang thuê") ] }
  }
}
EOF
stage_start_listener "$logs/service.log" "$service" --listen "127.0.0.1:$service_port" \
  --config "$demo/service.json" || {
  echo "the stand-in rental service cannot listen on 127.0.0.1:$service_port;" \
       "reconfigure with -DVORNA_DEMO_SERVICE_PORT=<free port> and rebuild vorna_demo" >&2
  exit 1
}
started_pids+=("$stage_pid")

# The demo's own adb server, on its private port, so that the adb command
# printed below answers at once.
adb start-server >/dev/null 2>&1 || { echo "adb start-server failed" >&2; exit 1; }
adb_started=1

workdir=$demo/run
stage_program_dir "$workdir" "$program" "$root/bin/img" DEMO-TOKEN-0001 DEMO-TOKEN-0002

cat <<EOF
Demo: rental service on 127.0.0.1:$service_port, fake phones on ${phone_endpoints[*]}.
Press LOAD TOKEN in the window. To see the phones in adb, in another terminal:
  ADB_SERVER_SOCKET=$ADB_SERVER_SOCKET adb devices
  ADB_SERVER_SOCKET=$ADB_SERVER_SOCKET adb -s <IP from the table> shell echo hello
Close the window to end the demo. (ĐÓNG TOOL ends every adb and VORNA process
on this machine, as it does for a user; closing the window ends only the demo.)
The tool's diagnostics follow.
EOF
tool_code=0
(cd "$workdir" && exec ./VORNA) || tool_code=$?
echo "The tool ended with exit code $tool_code; stopping the demo's service, phones and adb server."
