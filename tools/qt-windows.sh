#!/usr/bin/env bash
# Builds Qt 5 for 64-bit Windows once, from Debian's own source package, with
# Debian's mingw-w64 (posix threads, which std::thread needs), into a cache
# outside the checkout, and prints the prefix on the last line of stdout.
#
#   tools/qt-windows.sh            build if missing, then print the prefix
#   tools/qt-windows.sh --prefix   print the prefix only (nothing is built)
#
# The cache is keyed by Qt's version and by this script's configure options,
# so a change to either builds a new prefix beside the old one. A prefix
# counts as present only once the build finished: the marker file is written
# last, so an interrupted build is started again from scratch.
#
# Takes about 40 minutes on 2 cores, 110 MB installed. Needs root the first
# time: it adds a deb-src entry for Debian's archive and installs dpkg-dev.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/tools/deps.sh"

cache="${VORNA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vorna}"
host_qt_version="$(dpkg-query -W -f='${Version}' qtbase5-dev 2>/dev/null | sed 's/[+-].*//')"
qt_version="${host_qt_version:-5.15.8}"

# Only what the program and its tests use: Core, Gui, Widgets, Network, Test,
# the windows platform plugin, the jpeg and ico image plugins. The Debian
# tarball has no src/3rdparty/wintab, so tablet events are off.
configure_options=(
  -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
  "QMAKE_CC=x86_64-w64-mingw32-gcc-posix" "QMAKE_CXX=x86_64-w64-mingw32-g++-posix"
  "QMAKE_LINK=x86_64-w64-mingw32-g++-posix" "QMAKE_LINK_C=x86_64-w64-mingw32-gcc-posix"
  -release -shared -opensource -confirm-license -nomake examples -nomake tests
  -no-opengl -no-dbus -no-icu -no-openssl -no-direct2d -qt-zlib -qt-pcre -qt-libpng
  -qt-libjpeg -qt-harfbuzz -qt-freetype -qt-doubleconversion -no-feature-sql
  -no-feature-printer -no-feature-tabletevent -make-tool make
)
key="$(printf '%s\n' "$qt_version" "${configure_options[@]}" | sha256sum | cut -c1-12)"
prefix="$cache/qt-$qt_version-win64-$key"
marker="$prefix/.complete"

if [ "${1:-}" = --prefix ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$marker" ]; then
  echo "$prefix"
  exit 0
fi

ensure_packages dpkg-dev g++-mingw-w64-x86-64-posix perl python3 make

# apt-get source needs a deb-src line for the same archive as the binaries.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx 'Sources'; then
  [ "$(id -u)" -eq 0 ] || { echo "Run as root once: Qt's source needs a deb-src entry." >&2; exit 1; }
  cat > /etc/apt/sources.list.d/vorna-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update
fi

work="$cache/qt-build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
echo "Building Qt $qt_version for Windows into $prefix (about 40 minutes)" >&2
apt-get source "qtbase-opensource-src=$(dpkg-query -W -f='${Version}' qtbase5-dev 2>/dev/null || true)" >/dev/null 2>&1 \
  || apt-get source qtbase-opensource-src >/dev/null
src="$(find "$work" -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -n1)"
[ -n "$src" ] || { echo "Qt's source package did not unpack" >&2; exit 1; }

mkdir -p "$work/build"
cd "$work/build"
"$src/configure" -prefix "$prefix" "${configure_options[@]}" > "$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; exit 1; }
make -j"${VORNA_JOBS:-2}" > "$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; exit 1; }
make install > "$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }

date -u +%FT%TZ > "$marker"
cd "$cache"
rm -rf "$work"
echo "$prefix"
