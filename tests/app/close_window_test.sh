#!/usr/bin/env bash
# Starts the real program in an X session, closes its main window the way a
# window manager does, and checks that it ends at once with exit code 0
# even though its monitors are still sleeping.
set -euo pipefail
vorna=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/x_session.sh"

work=$(mktemp -d)
vorna_pid=
cleanup() {
  [ -z "$vorna_pid" ] || kill "$vorna_pid" 2>/dev/null || true
  x_session_stop
  rm -rf "$work"
}
trap cleanup EXIT

x_session_start
cp "$vorna" "$work/VORNA"
mkdir -p "$work/bin"
cp -r "$(dirname "$vorna")/bin/img" "$work/bin/" 2>/dev/null || true
cd "$work"
./VORNA >"$work/out.txt" 2>"$work/err.txt" &
vorna_pid=$!

window=$(x_session_find_window "DAD VORNA - TOOL KẾT NỐI PHONE THUÊ") || {
  echo "FAIL: the main window never appeared"; cat "$work/err.txt"; exit 1; }

# The notice monitor fails against the closed placeholder address and then
# sleeps for 100 s: a worker that is still running when the window closes.
for _ in $(seq 100); do grep -q 'Lỗi' "$work/out.txt" && break; sleep 0.1; done
grep -q 'Lỗi' "$work/out.txt" || { echo "FAIL: the notice monitor never ran"; exit 1; }

wmctrl -i -c "$window"
if ! x_session_wait_exit "$vorna_pid" 5; then
  echo "FAIL: the program still runs 5 s after its window was closed"
  exit 1
fi
vorna_pid=
[ "$x_session_exit_code" = 0 ] || { echo "FAIL: exit code $x_session_exit_code"; cat "$work/err.txt"; exit 1; }
# The log beside the program holds what standard output got, line for line.
[ -s "$work/VORNA.log" ] || { echo "FAIL: no VORNA.log beside the program"; exit 1; }
cmp -s "$work/VORNA.log" "$work/out.txt" \
  || { echo "FAIL: VORNA.log differs from standard output:"; diff "$work/VORNA.log" "$work/out.txt"; exit 1; }
echo "PASS: closed with exit code 0; VORNA.log equals standard output"
