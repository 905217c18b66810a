# Debian packages the scripts need, and a function that installs only the
# missing ones. Sourced by ./run, ./test and the tools.
#
# Every program that a test or script runs comes from one of these lists;
# a test that needs one fails when it is missing, it never skips.

BUILD_PACKAGES="cmake g++ make qtbase5-dev"
RUN_PACKAGES="adb"
DEMO_PACKAGES="libgtest-dev libgmock-dev googletest"
# adb: the real-adb and end-to-end tests. Xvfb, openbox, wmctrl, xdotool and
# ImageMagick's import: the tests of the real window. iproute2, util-linux
# (unshare) and procps (ps, pgrep): the namespace tests. mingw-w64 and Wine:
# the Windows build and its tests (mingw-w64's objdump and windres, from its
# binutils, read the release's imports and resources); xprop (x11-utils) and the DejaVu fonts:
# the Windows program under Wine. Qt 6 (its tools and, through its
# dependencies, OpenGL's headers): the build that keeps the tree building
# with it; with both installed, everything else still builds with Qt 5.
TEST_PACKAGES="libgtest-dev libgmock-dev googletest adb xvfb openbox wmctrl xdotool x11-utils
  imagemagick iproute2 procps util-linux g++-mingw-w64-x86-64-posix wine64 fonts-dejavu-core
  qt6-base-dev qt6-base-dev-tools"
# The relay benchmark compares against socat when it is installed.
BENCH_PACKAGES="socat"

# clang and its runtime (libFuzzer, sanitizers): tools/sanitize.sh fuzz.
# The address and thread modes use g++'s sanitizers.
FUZZ_PACKAGES="clang libclang-rt-14-dev"

ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; run as root to install them." >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  # Another apt run (an automatic upgrade, a second script) may hold the
  # lock for a while: wait for it instead of failing.
  apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}" </dev/null
}
