#!/usr/bin/env bash
# The Windows release as a user gets it: unpacks ZIP into a new folder and a
# new Wine prefix, starts VORNA.exe from there under Xvfb and openbox, and
# checks that the window appears with both its images (so every DLL and
# plugin it needs is in the zip), then closes it as a user does.
#
# Then again at 144 DPI (a display at 150 %): the window is 1125 x 450 and
# every button's text is whole, as at 96 DPI (750 x 300); the text check is
# first shown to refuse the window Qt draws at 144 DPI unscaled. And once
# from a folder that cannot be written (a read-only bind mount in a mount
# namespace of its own): the log then goes to %LOCALAPPDATA%\VORNA.
#
# Before that, without running anything: every shipped program and DLL
# loads on Windows 7 SP1 (no import Windows 7 lacks; the check is first
# shown to refuse a program that imports GetHostNameW), and VORNA.exe
# carries its icon, version and application manifest.
#
#   wine_zip_test.sh ZIP OUTPUT_DIR
set -euo pipefail
zip=$(realpath "$1")
output=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/x_session.sh
source "$here/../support/x_session.sh"
# shellcheck source=../../tools/windows-runtime.sh
source "$here/../../tools/windows-runtime.sh"
# shellcheck source=button_texts.sh
source "$here/button_texts.sh"

for program in wine wineboot wineserver winepath xprop import convert identify wmctrl unshare \
    x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-objdump x86_64-w64-mingw32-windres; do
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

failures=0

# The Windows 7 check must refuse what Windows 7 cannot load.
mkdir -p "$work/windows8"
printf '%s\n' '#include <winsock2.h>' \
  'int main(void) { wchar_t name[256]; return GetHostNameW(name, 256); }' >"$work/windows8/probe.c"
x86_64-w64-mingw32-gcc-posix -o "$work/windows8/probe.exe" "$work/windows8/probe.c" -lws2_32
if check_windows7_imports "$work/windows8" 2>/dev/null; then
  echo "FAIL: the Windows 7 check let a program importing GetHostNameW pass"; failures=$((failures + 1))
fi
check_windows7_imports "$dir" \
  || { echo "FAIL: the zip holds a program or DLL that Windows 7 SP1 cannot load"; failures=$((failures + 1)); }

# VORNA.exe's resources, as windres reads them back from the executable.
# An executable without resources has no section for them at all.
resources=$(x86_64-w64-mingw32-windres -J coff -O rc -i "$dir/VORNA.exe") || resources=
expect_resource() {
  grep -qF -- "$1" <<<"$resources" || { echo "FAIL: VORNA.exe has no $2"; failures=$((failures + 1)); }
}
expect_resource 'RT_GROUP_ICON' 'icon (Explorer shows the generic one)'
expect_resource 'VALUE "ProductName", "VORNA"' 'product name in its version resource'
expect_resource 'VALUE "FileVersion", "' 'file version in its version resource'
expect_resource 'VALUE "CompanyName", "VORNA"' 'company name in its version resource'
expect_resource 'VALUE "LegalCopyright", L"Copyright \251 VORNA"' 'copyright in its version resource'
expect_resource 'VALUE "FileDescription", L"DAD VORNA - TOOL K\x1ebeT N\x1ed0I PHONE THU\312"' \
  'description in its version resource'
expect_resource 'RT_MANIFEST' 'application manifest'
expect_resource '<requestedExecutionLevel level=""asInvoker""' 'asInvoker in its manifest'
for os in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
    1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  expect_resource "<supportedOS Id=\"\"{$os}\"\"/>" "supportedOS $os in its manifest"
done
# The icon group is the whole of bin/img/icon.ico: as many images as it.
icon_images=$(od -An -tu2 -j4 -N2 "$dir/bin/img/icon.ico" | tr -d ' ')
grep -q "Has $icon_images elements" <<<"$resources" \
  || { echo "FAIL: VORNA.exe's icon is not icon.ico's $icon_images images"; failures=$((failures + 1)); }

# Wide enough for the window at 150 %.
# Checks that screenshot $1 is $2 (WIDTHxHEIGHT) with every button's text
# whole; $3 says which run it is.
expect_window() {
  local size
  size=$(identify -format %wx%h "$1")
  [ "$size" = "$2" ] || { echo "FAIL: $3 the window is $size, not $2"; failures=$((failures + 1)); }
  check_button_texts "$1" >"$1.texts" \
    || { echo "FAIL: $3 a button's text is cut:"; cat "$1.texts"; failures=$((failures + 1)); }
}

# Starts VORNA.exe from the unpacked folder, as from Explorer (no standard
# output), through "$@" (a command that ends in running its arguments
# after its own), saves a screenshot to $output/NAME.png, and closes the
# window as a user does: window_run NAME COMMAND...
window_run() {
  local name=$1
  shift
  (cd "$dir" && exec "$@" wine ./VORNA.exe >&- 2>"$work/stderr-$name.txt") &
  vorna_pid=$!
  window=$(x_session_find_window "DAD VORNA - TOOL KẾT NỐI PHONE THUÊ" 120) \
    || { echo "FAIL: $name: the window never appeared"; cat "$work/stderr-$name.txt"; exit 1; }
  sleep 2
  import -window "$window" "$output/$name.png"
  wmctrl -i -c "$window"
  x_session_wait_exit "$vorna_pid" 30 || { echo "FAIL: $name: still running 30 s after its window was closed"; exit 1; }
  vorna_pid=
  [ "$x_session_exit_code" = 0 ] || { echo "FAIL: $name: exit code $x_session_exit_code"; failures=$((failures + 1)); }
  # The next run reads the registry afresh.
  wineserver -w
}

x_session_start 1600x900
wineboot --init >/dev/null 2>&1 || { echo "FAIL: wineboot could not make a Wine prefix" >&2; exit 1; }
# Started as from Explorer: no standard output at all. The diagnostics must
# still reach VORNA.log beside the program.
(cd "$dir" && exec wine ./VORNA.exe >&- 2>"$work/stderr.txt") &
vorna_pid=$!
window=$(x_session_find_window "DAD VORNA - TOOL KẾT NỐI PHONE THUÊ" 120) \
  || { echo "FAIL: the window never appeared"; cat "$work/stderr.txt"; exit 1; }
sleep 2
import -window "$window" "$output/unpacked_zip.png"

# The window icon (bin/img/icon.ico, through the ico plugin) reaches the
# window manager as the window's icon.
xprop -id "$window" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' \
  || { echo "FAIL: the window has no icon: icon.ico was not loaded"; failures=$((failures + 1)); }
# The panel toggle shows the photograph (the jpeg plugin): its corner of the
# window holds many colours, where a button without a picture holds a few.
colours=$(convert "$output/unpacked_zip.png" -crop 40x40+8+8 +repage -format %k info:)
[ "$colours" -ge 50 ] \
  || { echo "FAIL: the toggle shows $colours colours: its picture was not loaded"; failures=$((failures + 1)); }
expect_window "$output/unpacked_zip.png" 750x300 "at 96 DPI"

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
wineserver -w

# 144 DPI, as Wine reads it from its registry (Windows' display scale).
for key in 'HKCU\Control Panel\Desktop' 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
  wine reg add "$key" /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 \
    || { echo "FAIL: cannot set LogPixels under $key" >&2; exit 1; }
done
wineserver -w
# Qt's own switch turns the scaling off: texts grow in a window that stays
# 750 x 300, and the check must see them cut.
window_run unscaled_144dpi env WINEQT_ENABLE_HIGHDPI_SCALING=0
if check_button_texts "$output/unscaled_144dpi.png" >/dev/null; then
  echo "FAIL: the text check let the unscaled window at 144 DPI pass"; failures=$((failures + 1))
fi
window_run scaled_144dpi env
expect_window "$output/scaled_144dpi.png" 1125x450 "at 144 DPI"

# A program folder that cannot be written (the zip unpacked under Program
# Files, a read-only share). As root permissions would not refuse; a
# read-only bind mount does, in a mount namespace of this run's own, where
# the Wine server that opens the files must run too.
local_app_data=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
fallback_log="$local_app_data\VORNA\VORNA.log"
fallback_unix=$(winepath -u "$fallback_log" 2>/dev/null)
rm -f "$dir/VORNA.log" "$fallback_unix"
wineserver -k 2>/dev/null || true
wineserver -w
window_run read_only_folder unshare --mount bash -c 'mount --bind -o ro "$PWD" "$PWD" && exec "$@"' -
[ ! -e "$dir/VORNA.log" ] || { echo "FAIL: a VORNA.log in the read-only folder"; failures=$((failures + 1)); }
if [ -f "$fallback_unix" ]; then
  cp "$fallback_unix" "$output/VORNA-fallback.log"
  expected="Log file: $fallback_log (the program's folder $(winepath -w "$dir") cannot hold it)"
  first=$(head -n1 "$fallback_unix" | tr -d '\r')
  [ "$first" = "$expected" ] || { echo "FAIL: the log's first line is '$first', not '$expected'"; failures=$((failures + 1)); }
else
  echo "FAIL: from a read-only folder, no log in $fallback_log"; failures=$((failures + 1))
fi

[ $failures -eq 0 ] || exit 1
echo "PASS: the unpacked zip runs and logs to VORNA.log, at 96 and 144 DPI, and from a read-only folder; screenshots in $output"
