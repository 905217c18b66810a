# shellcheck shell=bash
# Sourced by the end-to-end tests (the Linux program and the Windows program
# under Wine): finding and clicking the window's buttons, waiting for adb to
# list the relays, moving bytes through them. The caller defines die, sets
# work (a scratch directory), lan_address, payload_bytes, and exports
# ADB_SERVER_SOCKET for the test's own adb server.

# Prints the centres "X Y" of the panel's orange buttons, top to bottom, in
# window coordinates: LOAD TOKEN is the first, ĐÓNG TOOL the last. Qt draws
# its widgets into the one X window, so the screenshot is where they are.
orange_buttons() {
  local window=$1 shot=$work/buttons.png
  import -window "$window" "$shot"
  # A pixel column through the left part of the panel's buttons; each run of
  # orange pixels is one button. The run's row then gives the button's width.
  convert "$shot" -crop 1x1000+20+0 +repage txt:- | awk -F'[,: ]+' '
    NR > 1 { orange = ($0 ~ /#FFA500/)
             if (orange && start < 0) start = $2
             if (!orange && start >= 0) { print int((start + $2 - 1) / 2); start = -1 } }
    BEGIN { start = -1 }' | while read -r y; do
      convert "$shot" -crop 1000x1+0+"$y" +repage txt:- | awk -F'[,: ]+' -v y="$y" '
        NR > 1 && /#FFA500/ { if (first < 0) first = $1; last = $1 }
        BEGIN { first = -1 }
        END { if (first >= 0) print int((first + last) / 2), y }'
    done
}

# Clicks the first or last orange button of window $1 ($2: first, last).
click_button() {
  local window=$1 which=$2 centres centre deadline=$((SECONDS + 10))
  # The window can be mapped (and the program past its first lines) before
  # Qt has drawn it: look again until its buttons show, for up to 10 s.
  centres=$(orange_buttons "$window")
  while [ -z "$centres" ] && [ $SECONDS -lt $deadline ]; do
    sleep 0.1
    centres=$(orange_buttons "$window")
  done
  case $which in
    first) centre=${centres%%$'\n'*} ;;
    last) centre=${centres##*$'\n'} ;;
  esac
  [ -n "$centre" ] || die "no orange button found in the window"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$window" $centre click 1
  # Off the window again, so that no button is drawn hovered.
  xdotool mousemove 0 0
}

# The relay lines of a run's diagnostics: "LAN:PORT  -  HOST:PORT".
relay_lines() {
  # The Windows program ends its lines with "\r\n".
  tr -d '\r' <"$1" | grep -E "^$lan_address:[0-9]+  -  127\.0\.0\.1:[0-9]+\$" || true
}

# Waits until the program wrote four relay lines and adb lists each of
# their endpoints as "device"; sets endpoints (sorted).
wait_for_devices() {
  local diagnostics=$1 tries=0 listing endpoint missing
  while [ "$(relay_lines "$diagnostics" | wc -l)" -lt 4 ]; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || die "after 30 s the program named $(relay_lines "$diagnostics" | wc -l) relays, not 4"
    sleep 0.1
  done
  mapfile -t endpoints < <(relay_lines "$diagnostics" | awk '{ print $1 }' | sort)
  tries=0
  while :; do
    listing=$(adb devices)
    missing=0
    for endpoint in "${endpoints[@]}"; do
      grep -qxF "$endpoint	device" <<<"$listing" || missing=$((missing + 1))
    done
    [ $missing -gt 0 ] || break
    tries=$((tries + 1))
    [ $tries -lt 120 ] || die "after 60 s adb lists $missing of the relays not as device:
$listing"
    sleep 0.5
  done
}

# Seconds since an arbitrary start, with nanoseconds.
now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" -v e="$3" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }'; }

# Pushes and pulls back the payload through `adb -s $1`; prints
# "PUSH_RATE PULL_RATE" in MiB/s, or fails when the bytes differ.
push_pull() {
  local serial=$1 name=$2 start middle end
  start=$(now)
  adb -s "$serial" push "$work/payload.bin" "/data/local/tmp/$name" >/dev/null || { echo "push failed" >&2; return 1; }
  middle=$(now)
  adb -s "$serial" pull "/data/local/tmp/$name" "$work/$name" >/dev/null || { echo "pull failed" >&2; return 1; }
  end=$(now)
  cmp -s "$work/payload.bin" "$work/$name" || { echo "pulled bytes differ from pushed" >&2; return 1; }
  echo "$(rate "$payload_bytes" "$start" "$middle") $(rate "$payload_bytes" "$middle" "$end")"
}


# Prints "X Y" of the middle of the first run, at least 12 pixels long, of
# pixels of kind $4 in column $2 of screenshot $1, from row $3 down. Kinds:
# dark (red below 100: the table's rows), drawn (anything but the window's
# light grey background: a button, with its text).
run_below() {
  local shot=$1 x=$2 from=$3 kind=$4
  convert "$shot" -crop 1x1000+"$x"+"$from" +repage -depth 8 txt:- | awk -F'[,:() ]+' -v x="$x" -v from="$from" -v kind="$kind" '
    NR > 1 { if (kind == "dark") hit = ($3 < 100)
             else hit = !($3 >= 185 && $3 <= 215 && $4 >= 185 && $4 <= 215 && $5 >= 185 && $5 <= 215)
             if (hit && start < 0) start = $2
             if (!hit && start >= 0) { if ($2 - start >= 12) { print x, from + int((start + $2 - 1) / 2); exit } start = -1 } }
    BEGIN { start = -1 }'
}

# The first row under row $2 of screenshot $1 that is no longer orange in
# column 20: where the button at $2 ends.
orange_bottom() {
  convert "$1" -crop 1x1000+20+"$2" +repage txt:- | awk -F'[,: ]+' -v from="$2" '
    NR > 1 && !/#FFA500/ { print from + $2; exit }'
}

# Clicks KẾT NỐI DADOZOVOR: the dark button right below LOAD TOKEN.
click_reconnect_button() {
  local window=$1 shot=$work/reconnect.png first x y point
  first=$(orange_buttons "$window" | head -n1) || true
  [ -n "$first" ] || die "no orange button found in the window"
  read -r x y <<<"$first"
  import -window "$window" "$shot"
  # From the gap under LOAD TOKEN down to the next button.
  point=$(run_below "$shot" 20 "$(orange_bottom "$shot" "$y")" drawn) || true
  [ -n "$point" ] || die "no button below LOAD TOKEN"
  read -r _ y <<<"$point"
  xdotool mousemove --window "$window" "$x" "$y" click 1
  xdotool mousemove 0 0
}

# Clicks the first row of the device table, which selects it. The table sits
# right of the panel; under its light header the rows are dark.
click_first_table_row() {
  local window=$1 shot=$work/table.png first x y point
  first=$(orange_buttons "$window" | head -n1) || true
  [ -n "$first" ] || die "no orange button found in the window"
  read -r x _ <<<"$first"
  x=$((x + 200))
  import -window "$window" "$shot"
  # The first long dark run in that column is the first row (the header's
  # text is short).
  point=$(run_below "$shot" "$x" 0 dark) || true
  [ -n "$point" ] || die "no table row found"
  read -r _ y <<<"$point"
  xdotool mousemove --window "$window" "$x" "$y" click 1
  xdotool mousemove 0 0
}
