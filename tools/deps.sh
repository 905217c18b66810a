# Debian packages the scripts need, and a function that installs only the
# missing ones. Sourced by ./run and ./test.

BUILD_PACKAGES="cmake g++ make qtbase5-dev"
RUN_PACKAGES="adb"
DEMO_PACKAGES="libgtest-dev libgmock-dev googletest"
TEST_PACKAGES="libgtest-dev libgmock-dev googletest xvfb xauth openbox wmctrl xdotool x11-utils
  imagemagick socat iproute2 procps util-linux g++-mingw-w64-x86-64-posix wine64"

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
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" </dev/null
}
