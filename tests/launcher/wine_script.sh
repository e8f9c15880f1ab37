# Sourced by e2e.sh and planted.sh: what both scripts do the same way. Uses the sourcing script's
# E2E_WINE_RUN, E2E_HELPER, box_title and case_name.

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

note() { echo "-- $*"; }

# Ends this prefix's Wine server and waits until it and its service processes are gone.
stop_wine() {
  "$E2E_WINE_RUN" wineserver -k >/dev/null 2>&1 || true
  "$E2E_WINE_RUN" wineserver -w >/dev/null 2>&1 || true
}

# Runs a setup program under Wine to its end, reading and closing the error box that comes up.

# run_to_box EXE [STDERR-FILE]: sets rc (exit code), box (the box's text, as UTF-8; empty when
# none came up) and waited (tenths of a second until the program ended or the box came up).
# Wine's own messages go to STDERR-FILE (default: nowhere).
run_to_box() {
  timeout 120 "$E2E_WINE_RUN" "$1" >/dev/null 2>"${2:-/dev/null}" &
  local setup=$! window="" try
  box=""
  for ((waited = 0; waited < 600; waited++)); do
    kill -0 "$setup" 2>/dev/null || break
    window=$(xdotool search --onlyvisible --name "^$box_title\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      # The window can show before its text is in place: ask again until there is some.
      for ((try = 0; try < 10; try++)); do
        box=$(timeout 30 "$E2E_WINE_RUN" "$E2E_HELPER" boxtext "$box_title" 2>/dev/null) || box=""
        [ -z "$box" ] || break
        sleep 0.5
      done
      timeout 10 xdotool windowfocus --sync "$window" key Return || fail "cannot close the box"
      break
    fi
    sleep 0.1
  done
  rc=0
  wait "$setup" || rc=$?
  # The box's text comes in the ANSI code page (1252 here): as UTF-8 for the comparisons.
  if ! iconv -f UTF-8 -t UTF-8 <<<"$box" >/dev/null 2>&1; then
    box=$(iconv -f CP1252 -t UTF-8 <<<"$box")
  fi
}
