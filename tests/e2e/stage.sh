# shellcheck shell=bash
# shellcheck disable=SC2034  # stage_pid, stage_port and work are results for the caller
# Sourced by the end-to-end tests, the load test's and benchmark's runner
# (in_private_world.sh) and tools/demo.sh: a private world of namespaces
# with a stand-in LAN address, starting the stand-in rental service and fake
# phones, and laying out a working directory the way the program expects it.
# Every wait is bounded and polls.

# Fails (exit 1) unless every program named is installed.
stage_require() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null \
      || { echo "FAIL: $program is not installed (./test installs what the tests need)" >&2; exit 1; }
  done
}

# Outside the namespaces: re-runs the command line given ("$0" and its
# arguments, with every path already absolute) inside new network, mount,
# host-name and PID namespaces, where the script is process 1 and ending
# processes by name sees only its own; without root a user namespace grants
# what the others need. Inside (VORNA_E2E_INSIDE=1) it returns at once.
# A machine that refuses the namespaces fails the test (exit code 1).
stage_enter_namespaces() {
  [ "${VORNA_E2E_INSIDE:-}" != 1 ] || return 0
  local namespaces=(--net --mount --uts --pid --fork --mount-proc)
  [ "$(id -u)" = 0 ] || namespaces=(--map-root-user "${namespaces[@]}")
  if ! unshare "${namespaces[@]}" true 2>/dev/null; then
    echo "FAIL: cannot make network, mount, host-name and PID namespaces here" \
         "('unshare ${namespaces[*]}' was refused); run as root or enable user namespaces" >&2
    exit 1
  fi
  VORNA_E2E_INSIDE=1 exec unshare "${namespaces[@]}" "$@"
}

# Inside the namespaces: loopback up, holding the stand-in LAN address $1;
# the host name $2, resolving to it through a hosts file mounted over
# /etc/hosts; a private /tmp holding the scratch directory `work`, with HOME
# and XDG_RUNTIME_DIR in it. The variables named $3... hold paths given
# from outside; for each one under the outer /tmp, the entry of that /tmp
# holding it (a checkout cloned to /tmp/vorna: /tmp/vorna) is bound at the
# same place in the private one, so that path and every other path of the
# same tree (the stand-ins a test program was built to start, Wine's fonts
# in the build) still reach the same files. (Xvfb's display locks and
# sockets, adb's keys and every temporary file stay in the private /tmp; in
# a private PID namespace Xvfb would take the host's display locks for
# stale ones.)
stage_private_world() {
  local lan_address=$1 host_name=$2 name
  shift 2
  ip link set lo up
  ip addr add "$lan_address/32" dev lo
  hostname "$host_name"
  local outer_tmp entry
  exec {outer_tmp}</tmp
  mount -t tmpfs tmpfs /tmp
  for name in "$@"; do
    case ${!name} in
      /tmp/?*)
        entry=${!name#/tmp/}
        entry=${entry%%/*}
        [ -e "/proc/$$/fd/$outer_tmp/$entry" ] && [ ! -e "/tmp/$entry" ] || continue
        if [ -d "/proc/$$/fd/$outer_tmp/$entry" ]; then
          mkdir "/tmp/$entry"
        else
          touch "/tmp/$entry"
        fi
        # Not canonicalised: the name of the descriptor's directory is now the
        # private /tmp.
        mount --no-canonicalize --rbind "/proc/$$/fd/$outer_tmp/$entry" "/tmp/$entry"
        ;;
    esac
  done
  exec {outer_tmp}<&-
  work=$(mktemp -d)
  printf '127.0.0.1 localhost\n%s %s\n' "$lan_address" "$host_name" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  mkdir -p "$work/home"
  export HOME=$work/home
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# Waits up to $3 seconds for a line of file $1 that matches the extended
# regular expression $2, and prints the first such line.
stage_wait_for_line() {
  local file=$1 pattern=$2 limit=$3 tries=0 line
  while [ $tries -lt $((limit * 10)) ]; do
    line=$(grep -E -m1 -e "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  return 1
}

# Starts a server that prints "listening on HOST:PORT" once it listens
# (test_rental_service, fake_adbd), with its output in file $1 and the
# command line after it. Sets stage_pid to its process id and stage_port to
# the port it printed; returns 1 if it does not listen within 10 s.
stage_start_listener() {
  local log=$1 line
  shift
  "$@" >"$log" 2>&1 &
  stage_pid=$!
  stage_port=
  line=$(stage_wait_for_line "$log" '^listening on ' 10) || {
    echo "not listening after 10 s: $*" >&2
    cat "$log" >&2
    return 1
  }
  stage_port=${line##*:}
}

# Starts a fake phone (program $1) on a free loopback port for each serial
# $2..., each writing to $work/<serial>.log; appends each process id to
# started_pids and each port to phone_ports. Returns 1 when one does not
# listen.
stage_start_phones() {
  local phone=$1 serial
  shift
  for serial in "$@"; do
    stage_start_listener "$work/$serial.log" "$phone" --listen 127.0.0.1:0 --serial "$serial" || return 1
    started_pids+=("$stage_pid")
    phone_ports+=("$stage_port")
  done
}

# One rental row as the service sends it: id, three name parts, the phone's
# endpoint, expiry and status. The program lists it as "$3-$4-$2".
stage_rental_row() {
  printf '[%s, "%s", "%s", "%s", "%s", "%s", "%s"]' "$1" "$2" "$3" "$4" "$5" "$6" "$7"
}

# Lays out directory $1 as the program's working directory: the program
# $2 copied in as VORNA, the window's images from directory $3 under
# bin/img, the token lines $4... in bin/token.txt beside the program, and
# ADB/adb linked to the system's adb. The link keeps the process name "adb",
# which is what ĐÓNG TOOL ends by name.
stage_program_dir() {
  local dir=$1 program=$2 images=$3
  shift 3
  mkdir -p "$dir/bin" "$dir/ADB"
  cp "$program" "$dir/VORNA"
  rm -rf "$dir/bin/img"
  cp -r "$images" "$dir/bin/img"
  printf '%s\n' "$@" >"$dir/bin/token.txt"
  ln -sfn "$(command -v adb)" "$dir/ADB/adb"
}

# Whether the log the program wrote beside itself in directory $1
# (VORNA.log) holds the same lines as its standard output, file $2: every
# diagnostic line, adb's output among them, whole and in order. Line ends
# are compared without "\r" (Windows writes "\r\n" to both). Prints the
# difference when they differ.
stage_log_matches_output() {
  local dir=$1 output=$2
  [ -f "$dir/VORNA.log" ] || { echo "no VORNA.log in $dir"; return 1; }
  diff <(tr -d '\r' <"$dir/VORNA.log") <(tr -d '\r' <"$output")
}
