# Sourced by shell tests that need a real X display with a window manager.
# Starts Xvfb on a free display and openbox on it, exports DISPLAY, and ends
# both (by their process ids) when the sourcing shell exits.

x_session_pids=()

x_session_stop() {
  local pid
  for pid in "${x_session_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${x_session_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}

# x_session_start [WIDTHxHEIGHT]: a screen of that size (default 1024x768).
x_session_start() {
  local display_file program size=${1:-1024x768}
  for program in Xvfb openbox wmctrl; do
    command -v "$program" >/dev/null || { echo "$program is not installed (./test installs it)" >&2; return 1; }
  done
  display_file=$(mktemp)
  # Xvfb writes the display number it chose to the given descriptor. 96
  # DPI, a display at 100 %: the program scales with the display's DPI, and
  # Xvfb's own 100 DPI would scale every pixel the tests look at by 1.04.
  Xvfb -displayfd 9 -screen 0 "${size}x24" -dpi 96 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
  x_session_pids+=($!)
  local tries=0
  until [ -s "$display_file" ]; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "Xvfb did not start within 30 s" >&2; return 1; }
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$display_file")"
  rm -f "$display_file"
  openbox >/dev/null 2>&1 &
  x_session_pids+=($!)
  # openbox is ready once it has claimed the root window's manager selection.
  tries=0
  until wmctrl -m >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "openbox did not start within 30 s" >&2; return 1; }
    sleep 0.1
  done
}

# Prints the id of the first window whose title contains $1, waiting up to
# $2 seconds (default 20).
x_session_find_window() {
  local title=$1 limit=${2:-20} tries=0 id
  while [ $tries -lt $((limit * 10)) ]; do
    id=$(wmctrl -l 2>/dev/null | awk -v t="$title" 'index($0, t) { print $1; exit }')
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds for process $1 (a child of this shell) to end and
# sets x_session_exit_code to its exit code; returns 1 if it still runs.
# Call it directly, not in $(...): only this shell can wait for its child.
x_session_wait_exit() {
  local pid=$1 limit=$2 tries=0
  x_session_exit_code=
  while [ $tries -lt $((limit * 10)) ]; do
    case "$(ps -o stat= -p "$pid" 2>/dev/null)" in
      "" | Z*)
        x_session_exit_code=0
        wait "$pid" || x_session_exit_code=$?
        return 0
        ;;
    esac
    tries=$((tries + 1))
    sleep 0.1
  done
  return 1
}
