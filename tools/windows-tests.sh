#!/usr/bin/env bash
# Cross-builds the Qt-free libraries and their tests for Windows with
# mingw-w64 and runs every test executable under Wine.
#   tools/windows-tests.sh [BUILD_DIR]     (default: build-win)
# Needs g++-mingw-w64-x86-64-posix, wine64 and googletest (the source
# package, built here with the same toolchain).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-win}")"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
gtest_prefix="$build/googletest-install"

# Wine keeps its own Windows tree; a private one per build directory leaves
# the user's ~/.wine alone. No Mono/Gecko prompts: nothing here needs them.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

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
  -DVORNA_CORE_ONLY=ON -DCMAKE_PREFIX_PATH="$gtest_prefix" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$build/vorna" -j2

[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true

status=0
while IFS= read -r exe; do
  echo "== wine $(basename "$exe")"
  if ! timeout 600 wine "$exe" --gtest_brief=1; then
    echo "FAILED under Wine: $exe" >&2
    status=1
  fi
done < <(find "$build/vorna/tests" -name '*_tests.exe' | sort)
exit $status
