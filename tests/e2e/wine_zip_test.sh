#!/usr/bin/env bash
# The Windows release as a user gets it: unpacks ZIP into a new folder and a
# new Wine prefix, starts VORNA.exe from there under Xvfb and openbox, and
# checks that the window appears with both its images (so every DLL and
# plugin it needs is in the zip), then closes it as a user does.
#
#   wine_zip_test.sh ZIP OUTPUT_DIR
set -euo pipefail
zip=$(realpath "$1")
output=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/x_session.sh
source "$here/../support/x_session.sh"

for program in wine wineboot wineserver xprop import convert wmctrl; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
vorna_pid=
cleanup() {
  [ -z "$vorna_pid" ] || kill "$vorna_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  x_session_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$output" "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
dir=$work/unpacked/VORNA
for file in VORNA.exe bin/token.txt bin/img ADB HUONG-DAN.txt; do
  [ -e "$dir/$file" ] || { echo "FAIL: the zip has no VORNA/$file" >&2; exit 1; }
done

x_session_start
wineboot --init >/dev/null 2>&1 || { echo "FAIL: wineboot could not make a Wine prefix" >&2; exit 1; }
# Started as from Explorer: no standard output at all. The diagnostics must
# still reach VORNA.log beside the program.
(cd "$dir" && exec wine ./VORNA.exe >&- 2>"$work/stderr.txt") &
vorna_pid=$!
window=$(x_session_find_window "DAD VORNA - TOOL KẾT NỐI PHONE THUÊ" 120) \
  || { echo "FAIL: the window never appeared"; cat "$work/stderr.txt"; exit 1; }
sleep 2
import -window "$window" "$output/unpacked_zip.png"

failures=0
# The window icon (bin/img/icon.ico, through the ico plugin) reaches the
# window manager as the window's icon.
xprop -id "$window" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' \
  || { echo "FAIL: the window has no icon: icon.ico was not loaded"; failures=$((failures + 1)); }
# The panel toggle shows the photograph (the jpeg plugin): its corner of the
# window holds many colours, where a button without a picture holds a few.
colours=$(convert "$output/unpacked_zip.png" -crop 40x40+8+8 +repage -format %k info:)
[ "$colours" -ge 50 ] \
  || { echo "FAIL: the toggle shows $colours colours: its picture was not loaded"; failures=$((failures + 1)); }

# The notice monitor's failure against the build's closed placeholder
# address is a diagnostic line; with no standard output it reaches the log.
logged=
for _ in $(seq 300); do
  if [ -f "$dir/VORNA.log" ] && tr -d '\r' <"$dir/VORNA.log" | grep -qx 'Lỗi'; then logged=yes; break; fi
  sleep 0.1
done
[ -n "$logged" ] \
  || { echo "FAIL: within 30 s a program without standard output logged no 'Lỗi' to VORNA.log"; failures=$((failures + 1)); }
[ ! -f "$dir/VORNA.log" ] || cp "$dir/VORNA.log" "$output/VORNA.log"

wmctrl -i -c "$window"
x_session_wait_exit "$vorna_pid" 30 || { echo "FAIL: still running 30 s after its window was closed"; exit 1; }
vorna_pid=
[ "$x_session_exit_code" = 0 ] || { echo "FAIL: exit code $x_session_exit_code"; failures=$((failures + 1)); }
[ $failures -eq 0 ] || exit 1
echo "PASS: the unpacked zip runs and logs to VORNA.log; screenshot in $output/unpacked_zip.png"
