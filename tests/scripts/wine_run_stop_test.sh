#!/usr/bin/env bash
# cmake/wine-run --stop ends the prefix's Wine server whatever TMPDIR each side was run with (Wine
# keeps the server's socket under TMPDIR), and no server of the prefix is left afterwards. On a
# prefix of its own (an empty folder is enough for a server), with servers kept up for ever (-p):
# only --stop can end them, and a --stop that misses one fails here rather than waiting out a
# time-out. Each case: how the server is started, under one TMPDIR; --stop under another.
#
#   wine_run_stop_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
wine_run=${1:?usage: wine_run_stop_test.sh SOURCE_DIR WORK_DIR}/cmake/wine-run
work=${2:?usage: wine_run_stop_test.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work/prefix"
export BRANNOCK_WINEPREFIX=$work/prefix WINEPREFIX=$work/prefix WINEARCH=win32
# Wine's socket path must stay short (a Unix socket's name has at most 107 bytes).
tmp=$(mktemp -d /tmp/wine-stop-test.XXXXXX)
mkdir "$tmp/started" "$tmp/stopping"
failures=0

# The servers of the test's prefix that run now (their process ids), found by their working
# folder: TMPDIR/<a name>/server-<device>-<inode of the prefix>.
servers() {
  local dir link
  dir="server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  for link in $(find /proc/[0-9]*/cwd -maxdepth 0 -lname "*/$dir" 2>/dev/null); do
    link=${link#/proc/}
    echo "${link%/cwd}"
  done
}
# Whatever happens, no server of the test's is left running: each is ended by its process id.
cleanup() {
  local pid
  for pid in $(servers); do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# expect_stopped LABEL START-COMMAND...: starts a server under TMPDIR=$tmp/started, then
# --stop under TMPDIR=$tmp/stopping must succeed and leave none.
expect_stopped() {
  local label=$1 status=0 left
  shift
  local start=0
  # To a file, not a pipe: the server would hold a pipe open for as long as it runs.
  TMPDIR=$tmp/started "$@" >"$tmp/start.out" 2>&1 || start=$?
  # The server may take a moment to be seen in its folder on a busy machine: up to 10 s.
  for _ in $(seq 100); do
    [ -z "$(servers)" ] || break
    sleep 0.1
  done
  if [ -z "$(servers)" ]; then
    echo "FAIL: $label: no server of the prefix was started, nothing to stop (the start exited" \
      "with $start: $(cat "$tmp/start.out"); the prefix's server name:" \
      "$(cat "$WINEPREFIX/wineserver" 2>&1))"
    for pid in $(pgrep -f wineserver || true); do
      echo "  a wineserver: process $pid in $(readlink "/proc/$pid/cwd" 2>&1)"
    done
    failures=$((failures + 1))
    return
  fi
  TMPDIR=$tmp/stopping timeout 120 "$wine_run" --stop || status=$?
  left=$(servers | tr '\n' ' ')
  if [ "$status" -ne 0 ] || [ -n "$left" ]; then
    echo "FAIL: $label: --stop exited with $status (124: did not return in 120 s), servers" \
      "left: ${left:-none}"
    for pid in $left; do ps -o pid,stat,etime,args -p "$pid" || true; done
    failures=$((failures + 1))
    for pid in $left; do kill -9 "$pid" 2>/dev/null || true; done
  else
    echo "ok: $label"
  fi
}

expect_stopped "a server started through wine-run" "$wine_run" wineserver -p
expect_stopped "a server started by Wine directly, with its own TMPDIR" wineserver -p
# A server started later under another TMPDIR may write a name of its own into the prefix's file
# "wineserver": one running under the old name is out of -k's reach and ended by its process id.
renamed_start() {
  "$@"
  chmod u+w "$WINEPREFIX/wineserver"
  echo wine-renamed >"$WINEPREFIX/wineserver"
}
expect_stopped "a server whose folder the prefix no longer names" renamed_start wineserver -p

[ "$failures" -eq 0 ]
