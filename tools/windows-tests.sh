#!/usr/bin/env bash
# The Windows side of the tests: cross-builds the program and every test
# that runs on Windows with mingw-w64 against Qt for Windows
# (tools/qt-windows.sh, built once), then under Wine runs
#   - every test executable,
#   - the real VORNA.exe end to end against Debian's adb server, with the
#     stand-in rental service and test phones of the Linux build,
#   - the release zip (tools/package-windows.sh), unpacked as a user would.
#
#   tools/windows-tests.sh [BUILD_DIR] [LINUX_BUILD_DIR]
#     BUILD_DIR        default build-win
#     LINUX_BUILD_DIR  a Linux build with the tests on (default build-tests),
#                      for the stand-ins of the end-to-end test
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-win}")"
linux_build="$(realpath -m "${2:-$root/build-tests}")"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
gtest_prefix="$build/googletest-install"
source "$root/tools/windows-runtime.sh"

# Wine keeps its own Windows tree; a private one per build directory leaves
# the user's ~/.wine alone. No Mono/Gecko prompts: nothing here needs them.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

qt="$("$root/tools/qt-windows.sh" | tail -n1)"

# The test that gtest's output in file $1 shows started and never ended
# ("[ RUN      ] Suite.Test" without its "[       OK ]", "[  FAILED  ]"
# or "[  SKIPPED ]" line); "none named" when every started test ended.
unfinished_test() {
  tr -d '\r' <"$1" | awk '
    /^\[ RUN      \] / { running = $4 }
    /^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] / { if ($4 == running) running = "" }
    END { print (running == "" ? "none named" : running) }'
}

if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build/googletest" -j2
  cmake --install "$build/googletest" >/dev/null
fi

# Test discovery would run each executable under Wine at build time; the
# executables are run directly below instead.
cmake -S "$root" -B "$build/vorna" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$qt;$gtest_prefix" -DVORNA_BUILD_BENCH=OFF \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$build/vorna" -j2

[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true

# Qt's DLLs and the compiler's runtime are found through PATH; Wine hands
# WINEQT_* to Windows programs as QT_* (plain QT_* variables are Linux's).
mingw_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
export WINEPATH="$(winepath -w "$qt/bin");$(winepath -w "$mingw_runtime");$(winepath -w /usr/x86_64-w64-mingw32/lib)"
export WINEQT_PLUGIN_PATH="$(winepath -w "$qt/plugins")"
# The offscreen platform of Windows reads fonts from one folder only; with
# DejaVu Sans alone there the window looks as it does on Linux.
mkdir -p "$build/fonts"
cp /usr/share/fonts/truetype/dejavu/DejaVuSans{,-Bold}.ttf "$build/fonts/"
export WINEQT_QPA_FONTDIR="$(winepath -w "$build/fonts")"
export WINEQT_QPA_PLATFORM=offscreen

# gtest prints every test's start and end; its output goes to a file that
# is shown as it grows, so a test executable that does not end within its
# time is reported with the test that was still running (the last started
# without an end). Wine hands a crash to its debugger and may still end
# with 0, so a run passes only when gtest also wrote its report, which it
# does once every test has ended.
status=0
limit=600
reports="$build/test-reports"
rm -rf "$reports"
mkdir -p "$reports"
while IFS= read -r exe; do
  name="$(basename "$exe" .exe)"
  out="$reports/$name.out"
  echo "== wine $name.exe"
  : >"$out"
  timeout "$limit" wine "$exe" --gtest_output="xml:$(winepath -w "$reports/$name.xml")" >"$out" 2>&1 &
  run=$!
  tail -n +1 -f --pid="$run" "$out" &
  shown=$!
  wait "$run" && result=0 || result=$?
  wait "$shown" || true
  if [ "$result" -eq 124 ]; then
    echo "FAILED under Wine: $exe did not end within $limit s;" \
         "still running: $(unfinished_test "$out")" >&2
    status=1
  elif [ "$result" -ne 0 ]; then
    echo "FAILED under Wine: $exe" >&2
    status=1
  elif [ ! -s "$reports/$name.xml" ]; then
    echo "FAILED under Wine: $exe ended before its last test (a crash?)" >&2
    status=1
  fi
done < <(find "$build/vorna/tests" -name '*_tests.exe' | sort)
unset WINEQT_QPA_PLATFORM

# The Windows adb client that stands in for ADB\adb.exe below, under a
# Windows parent with pipes, against Debian's adb server.
client="$(find "$build/vorna/tests" -name adb_host_client.exe | head -n1)"
echo "== wine adb_host_client.exe against Debian's adb server"
if ! timeout 300 "$root/tests/e2e/adb_host_client/wine_check.sh" --client "$client" \
    --phone "$linux_build/tests/e2e/fake_adbd/fake_adbd"; then
  echo "FAILED under Wine: adb_host_client" >&2
  status=1
fi

# The end-to-end run: the Windows program in a folder laid out as the
# release lays it out, with the Windows adb client as ADB\adb.exe.
program_dir="$build/e2e-program"
rm -rf "$program_dir"
mkdir -p "$program_dir/bin" "$program_dir/ADB"
cp "$build/vorna/tests/e2e/program/VORNA.exe" "$program_dir/"
cp "$client" "$program_dir/ADB/adb.exe"
cp -r "$root/bin/img" "$program_dir/bin/img"
stage_windows_runtime "$qt" "$program_dir"
echo "== wine end to end: VORNA.exe, Debian's adb server, stand-in service and phones"
if ! timeout 900 "$root/tests/e2e/wine_program_test.sh" --program-dir "$program_dir" \
    --service "$linux_build/tests/support/test_rental_service" --service-port 18080 \
    --phone "$linux_build/tests/e2e/fake_adbd/fake_adbd" --output "$build/e2e-output"; then
  echo "FAILED under Wine: the end-to-end run" >&2
  status=1
fi

echo "== the release zip, unpacked into a new Wine prefix"
if ! zip="$("$root/tools/package-windows.sh" | tail -n1)" \
    || ! timeout 600 "$root/tests/e2e/wine_zip_test.sh" "$zip" "$build/zip-output"; then
  echo "FAILED: the release zip" >&2
  status=1
fi
exit $status
