#!/usr/bin/env bash
# Starts the real program in an X session, moves the pointer over two
# command buttons and checks on screenshots that hovering changes their
# colours (the face turns transparent, the border navy) but not their size
# (the border stays on the same rows).
set -euo pipefail
vorna=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/x_session.sh"

work=$(mktemp -d)
trap 'x_session_stop; rm -rf "$work"' EXIT

x_session_start
mkdir -p "$work/bin"
cp -r "$(dirname "$vorna")/bin/img" "$work/bin/" 2>/dev/null || true
(cd "$work" && exec "$vorna" >/dev/null 2>&1) &
x_session_pids+=($!)
window=$(x_session_find_window "DAD VORNA - TOOL KẾT NỐI PHONE THUÊ") || {
  echo "FAIL: the main window never appeared"; exit 1; }

readonly column=40  # through the panel's buttons, left of their texts
readonly grey=#C7C9C6 navy=#272F46

# Prints "row colour" for every pixel row of the screenshot's column.
column_colours() {
  import -window "$window" "$work/shot.png"
  convert "$work/shot.png" -crop "1x10000+$column+0" +repage txt:- |
    awk 'NR > 1 { split($1, at, /[,:]/); print at[2], $3 }'
}

# Prints "first last": the rows of the n-th button in the column, counted
# from the top as runs of rows that are not the window's grey.
button_rows() {
  column_colours | awk -v g="$grey" -v n="$1" '
    $2 != g && !inside { inside = 1; runs++; first = $1 }
    $2 != g { last = $1 }
    $2 == g && inside { inside = 0; if (runs == n) { print first, last; exit } }'
}

colour_at() {
  column_colours | awk -v r="$1" '$1 == r { print $2 }'
}

failures=0
check() {  # what expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected $2, got $3"
    failures=$((failures + 1))
  fi
}

sleep 0.5  # the first paint
# Which button from the top, its face colour and its border colour.
for button in "LOAD TOKEN:1:#FFA500:#F67556" "NHẬP TOKEN:3:$navy:$navy"; do
  IFS=: read -r name n face border <<<"$button"
  read -r top bottom <<<"$(button_rows "$n")" || true
  [ -n "${top:-}" ] || { echo "FAIL: $name not found in column $column"; exit 1; }
  middle=$(((top + bottom) / 2))
  check "$name face" "$face" "$(colour_at "$middle")"
  check "$name border" "$border" "$(colour_at "$top")"
  check "$name inside its border" "$face" "$(colour_at $((top + 1)))"

  xdotool mousemove --window "$window" "$column" "$middle"
  sleep 0.5
  check "$name face, hovered" "$grey" "$(colour_at "$middle")"
  # The same border rows, now navy, with the grey right outside them.
  check "$name top border, hovered" "$navy" "$(colour_at "$top")"
  check "$name bottom border, hovered" "$navy" "$(colour_at "$bottom")"
  check "$name inside its border, hovered" "$grey" "$(colour_at $((top + 1)))"
  check "$name above it, hovered" "$grey" "$(colour_at $((top - 1)))"
  check "$name below it, hovered" "$grey" "$(colour_at $((bottom + 1)))"
  xdotool mousemove --window "$window" 700 10
  sleep 0.3
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS: hovering changes the buttons' colours, not their size"
