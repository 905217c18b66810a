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
mkdir -p "$stage/bin" "$stage/ADB" "$stage/platforms" "$stage/imageformats" "$stage/styles"
cp "$build/VORNA.exe" "$stage/"
cp -r "$root/bin/img" "$stage/bin/img"
: > "$stage/bin/token.txt"
# Notepad on older Windows needs the byte-order mark to read UTF-8, and
# the line ends Windows expects.
windows_text() { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$1"; }
windows_text "$root/packaging/windows/ADB-README.txt" > "$stage/ADB/DOC-TRUOC.txt"
windows_text "$root/packaging/windows/HUONG-DAN.txt" > "$stage/HUONG-DAN.txt"

cp "$qt"/bin/Qt5{Core,Gui,Widgets,Network}.dll "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt"/plugins/imageformats/q{jpeg,ico}.dll "$stage/imageformats/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"

# The runtime of the posix-threads compiler that built Qt and the program.
mingw_dll() {
  local name=$1 found
  found="$(x86_64-w64-mingw32-g++-posix -print-file-name="$name")"
  [ -f "$found" ] || found="/usr/x86_64-w64-mingw32/lib/$name"
  [ -f "$found" ] || { echo "cannot find $name of mingw-w64" >&2; exit 1; }
  echo "$found"
}
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$(mingw_dll "$dll")" "$stage/"
done
find "$stage" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded

# Every DLL that a shipped file imports is either shipped or part of Windows.
missing=0
while IFS= read -r binary; do
  while IFS= read -r dll; do
    [ -e "$stage/$dll" ] && continue
    case "${dll,,}" in
      kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll \
        | ws2_32.dll | msvcrt.dll | comdlg32.dll | winmm.dll | imm32.dll | dwmapi.dll | uxtheme.dll \
        | version.dll | netapi32.dll | userenv.dll | iphlpapi.dll | dnsapi.dll | mpr.dll | crypt32.dll \
        | secur32.dll | wtsapi32.dll | shlwapi.dll | setupapi.dll | winspool.drv | api-ms-win-*) ;;
      *) echo "$(basename "$binary") needs $dll, which is not in the package" >&2; missing=1 ;;
    esac
  done < <(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p')
done < <(find "$stage" -name '*.exe' -o -name '*.dll')
[ $missing -eq 0 ] || exit 1

mkdir -p "$root/dist"
rm -f "$zip"
(cd "$build/stage" && cmake -E tar cf "$zip" --format=zip VORNA)
echo "$zip"
