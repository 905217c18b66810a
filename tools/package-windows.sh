#!/usr/bin/env bash
# Builds VORNA.exe for 64-bit Windows and writes dist/VORNA-windows-x64.zip:
# the program with every DLL and plugin it loads, bin/img, an empty
# bin/token.txt, an ADB folder with a note on which files of Google's
# platform-tools go there, and the user guide (Vietnamese).
#
#   tools/package-windows.sh [-DVORNA_SERVICE_ADDRESS=http://service.example/
#                             -DVORNA_SUPPORT_ADDRESS=https://support.example/]
#
# Arguments go to CMake as they are, so the build-time addresses are set as
# for any build. Qt for Windows comes from tools/qt-windows.sh (built once,
# about 40 minutes, the first time).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/tools/deps.sh"
source "$root/tools/windows-runtime.sh"
ensure_packages $BUILD_PACKAGES g++-mingw-w64-x86-64-posix

qt="$("$root/tools/qt-windows.sh" | tail -n1)"
build="$root/build-package"
stage="$build/stage/VORNA"
zip="$root/dist/VORNA-windows-x64.zip"

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$qt" \
  -DVORNA_BUILD_TESTS=OFF -DVORNA_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j2 --target VORNA

rm -rf "$build/stage"
mkdir -p "$stage/bin" "$stage/ADB"
cp "$build/VORNA.exe" "$stage/"
cp -r "$root/bin/img" "$stage/bin/img"
: > "$stage/bin/token.txt"
# Notepad on older Windows needs the byte-order mark to read UTF-8, and
# the line ends Windows expects.
windows_text() { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$1"; }
windows_text "$root/packaging/windows/ADB-README.txt" > "$stage/ADB/DOC-TRUOC.txt"
windows_text "$root/packaging/windows/HUONG-DAN.txt" > "$stage/HUONG-DAN.txt"

stage_windows_runtime "$qt" "$stage"
check_windows_imports "$stage"
check_windows7_imports "$stage"

mkdir -p "$root/dist"
rm -f "$zip"
(cd "$build/stage" && cmake -E tar cf "$zip" --format=zip VORNA)
echo "$zip"
