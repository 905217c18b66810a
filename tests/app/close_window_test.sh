#!/usr/bin/env bash
# Starts the real program in an X session, closes its main window the way a
# window manager does, and checks that it ends at once with exit code 0
# even though its monitors are still sleeping, and that its log holds what
# standard output got.
#
#   close_window_test.sh VORNA [--read-only-folder]
#
# With --read-only-folder the program's folder is a read-only bind mount
# (in a mount namespace of the test's own; as root, permissions alone would
# not refuse): the log then goes to the XDG state folder.
set -euo pipefail
vorna=$1
read_only=${2:-}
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
program_dir=$work/program
mkdir -p "$program_dir/bin"
cp "$vorna" "$program_dir/VORNA"
cp -r "$(dirname "$vorna")/bin/img" "$program_dir/bin/" 2>/dev/null || true
cd "$program_dir"
export XDG_STATE_HOME=$work/state
if [ "$read_only" = --read-only-folder ]; then
  command -v unshare >/dev/null || { echo "FAIL: unshare is not installed" >&2; exit 1; }
  log=$work/state/VORNA/VORNA.log
  first_line="Log file: $log (the program's folder $program_dir cannot hold it)"
  # unshare and bash exec in turn: the id is the program's.
  unshare --mount bash -c 'mount --bind -o ro "$1" "$1" && exec ./VORNA' - "$program_dir" \
    >"$work/out.txt" 2>"$work/err.txt" &
else
  log=$program_dir/VORNA.log
  first_line="Log file: $log"
  ./VORNA >"$work/out.txt" 2>"$work/err.txt" &
fi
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
# The log holds what standard output got, line for line, and its first line
# says where it is.
[ -s "$log" ] || { echo "FAIL: no $log"; ls -lR "$work"; exit 1; }
cmp -s "$log" "$work/out.txt" \
  || { echo "FAIL: $log differs from standard output:"; diff "$log" "$work/out.txt"; exit 1; }
[ "$(head -n1 "$log")" = "$first_line" ] \
  || { echo "FAIL: the log's first line is '$(head -n1 "$log")', not '$first_line'"; exit 1; }
if [ "$read_only" = --read-only-folder ]; then
  [ ! -e "$program_dir/VORNA.log" ] || { echo "FAIL: a VORNA.log in the read-only folder"; exit 1; }
else
  [ ! -e "$work/state" ] || { echo "FAIL: the state folder was made, though the program's folder holds the log"; exit 1; }
fi
echo "PASS: closed with exit code 0; $log equals standard output and says where it is"
