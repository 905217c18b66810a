# shellcheck shell=bash
# Sourced by the Windows release test: whether the six panel buttons of a
# screenshot show their texts whole.
#
# check_button_texts SHOT
#   Finds the six buttons down a pixel column through their left part: each
#   is a run of pixels that are not the window's grey (#C7C9C6), filled
#   orange (#FFA500) or navy (#272F46). In the middle half of each
#   button's rows, the button is the run of pixels that are not the window's
#   grey (#C7C9C6) around that column; its text's ink is what is far from
#   the fill inside the border. A text the button cannot hold is drawn
#   centred and cut at the border's inside, so its ink reaches it; a whole
#   text leaves fill on both sides. Prints each button's margins; fails
#   unless there are six buttons, each with a margin of fill left and right
#   of its text.
check_button_texts() {
  local shot=$1
  convert "$shot" txt:- | awk -F'[,: ()]+' '
    NR == 1 { next }
    { x = $1; y = $2; r[x, y] = $3; g[x, y] = $4; b[x, y] = $5
      c[x, y] = $0 ~ /#FFA500/ ? "o" : ($0 ~ /#272F46/ ? "n" : ($0 ~ /#C7C9C6/ ? "." : "-"))
      if (x > w) w = x; if (y > h) h = y }
    function far(x, y, fill,   dr, dg, db) {
      dr = r[x, y] - (fill == "o" ? 255 : 39); dg = g[x, y] - (fill == "o" ? 165 : 47)
      db = b[x, y] - (fill == "o" ? 0 : 70)
      return dr * dr + dg * dg + db * db > 80 * 80 }
    END {
      col = int(w / 25); found = 0; bad = 0; top = -1
      for (y = 0; y <= h + 1; y++) {
        inside = y <= h && c[col, y] != "."
        if (inside && top < 0) { top = y; no = 0; nn = 0 }
        if (inside) { no += c[col, y] == "o"; nn += c[col, y] == "n" }
        if (!inside && top >= 0) {
          bottom = y - 1
          kind = no > nn ? "o" : "n"
          left = col; while (left > 0 && c[left - 1, top + 2] != ".") left--
          right = col; while (right < w && c[right + 1, top + 2] != ".") right++
          # Ten rows and a tenth of the width at least: a button, not the
          # toggle picture.
          if (bottom - top >= 10 && right - left >= w / 10) {
            found++
            quarter = int((bottom - top) / 4)
            ml = 0; mr = 0; inkl = -1; inkr = -1
            for (yy = top + quarter; yy <= bottom - quarter; yy++) {
              left = col; while (left > 0 && c[left - 1, yy] != ".") left--
              right = col; while (right < w && c[right + 1, yy] != ".") right++
              if (left > ml) ml = left; if (mr == 0 || right < mr) mr = right
              # Inside the border: 1 pixel and its blend at 100 %, 1.5 at 150 %.
              for (xx = left + 3; xx <= right - 3; xx++)
                if (far(xx, yy, kind)) { if (inkl < 0 || xx < inkl) inkl = xx; if (xx > inkr) inkr = xx }
            }
            printf "button %d (rows %d-%d, columns %d-%d): ", found, top, bottom, ml, mr
            if (inkl < 0) { print "no text"; bad++ }
            else {
              printf "text in columns %d-%d, margins %d and %d\n", inkl, inkr, inkl - ml, mr - inkr
              if (inkl - ml < 5 || mr - inkr < 5) bad++
            }
          }
          top = -1
        }
      }
      if (found != 6) { printf "%d buttons found, not 6\n", found; bad++ }
      exit bad > 0 }'
}
