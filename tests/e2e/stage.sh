# shellcheck shell=bash
# shellcheck disable=SC2034  # stage_pid and stage_port are results for the caller
# Sourced by the end-to-end test and by tools/demo.sh: starting the stand-in
# rental service and fake phones, and laying out a working directory the way
# the program expects it. Every wait is bounded and polls.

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
