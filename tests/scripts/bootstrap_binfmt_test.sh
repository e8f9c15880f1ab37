#!/usr/bin/env bash
# scripts/bootstrap on a machine that runs i386 programs through qemu-user writes the qemu-i386
# entry of binfmt_misc only when it is missing or wrong: rewriting a right one would leave Wine
# programs starting meanwhile without a handler ("Exec format error"). A right entry needs no
# root; a bootstrap that waited for another's lock looks at the entry again under it. The kernel's folder is
# never touched here: BRANNOCK_BINFMT points the bootstrap at a folder standing in for it (its
# "register" a plain file), BRANNOCK_BINFMT_STAMP at a stamp of the test's.
#
#   bootstrap_binfmt_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
bootstrap=${1:?usage: bootstrap_binfmt_test.sh SOURCE_DIR WORK_DIR}/scripts/bootstrap
work=${2:?usage: bootstrap_binfmt_test.sh SOURCE_DIR WORK_DIR}
qemu=/usr/bin/qemu-i386-static
if [ ! -x "$qemu" ] || ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  echo "skipped: i386 programs do not run through $qemu here"
  exit 77
fi
export BRANNOCK_BINFMT=$work/binfmt_misc BRANNOCK_BINFMT_STAMP=$work/stamp/qemu-i386.binfmt
# The test installs nothing: a package missing here fails it (run scripts/bootstrap first).
mkdir -p "$work.bin"
printf '#!/bin/sh\necho "stand-in apt-get: the test installs nothing ($*)" >&2\nexit 1\n' \
  >"$work.bin/apt-get"
chmod +x "$work.bin/apt-get"
export PATH="$work.bin:$PATH"
failures=0

right_entry="enabled
interpreter $qemu
flags: F
offset 0
magic 7f454c4601010100000000000000000002000300
mask fffffffffffefe00fffffffffffffffffeffffff"
registration=":qemu-i386:M::\\x7f\\x45\\x4c\\x46\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F"
qemu_id=$(stat -c '%i %Z' "$qemu")

# Every file of the stand-in folders with its size, time and bytes.
state() {
  find "$work" -type f -printf '%P %s %T@\n' | sort
  find "$work" -type f -exec md5sum {} + | sort
}

# prepare ENTRY STAMP: the stand-in folder's entry and the stamp as the machine has them.
prepare() {
  rm -rf "$work"
  mkdir -p "$BRANNOCK_BINFMT" "$(dirname "$BRANNOCK_BINFMT_STAMP")"
  : >"$BRANNOCK_BINFMT/register"
  printf '%s\n' "$1" >"$BRANNOCK_BINFMT/qemu-i386"
  printf '%s\n' "$2" >"$BRANNOCK_BINFMT_STAMP"
  touch -d '2020-01-01' "$BRANNOCK_BINFMT"/* "$BRANNOCK_BINFMT_STAMP"
}

# verdict LABEL STATUS OUTPUT WRITTEN BEFORE: the bootstrap's exit status and output; WRITTEN
# "no": nothing may have changed since BEFORE (a state); "yes": the entry is registered anew and
# the stamp written.
verdict() {
  local label=$1 status=$2 out=$3 problem=""
  if [ "$status" -ne 0 ]; then
    problem="exit code $status"
  elif [ "$4" = no ] && [ "$(state)" != "$5" ]; then
    problem="wrote to a right entry: $(diff <(echo "$5") <(state) | tr '\n' ' ' || true)"
  elif [ "$4" = yes ] && [ "$(cat "$BRANNOCK_BINFMT/register")" != "$registration" ]; then
    problem="registered '$(cat "$BRANNOCK_BINFMT/register")'"
  elif [ "$4" = yes ] && [ "$(cat "$BRANNOCK_BINFMT_STAMP")" != "$qemu_id" ]; then
    problem="stamp '$(cat "$BRANNOCK_BINFMT_STAMP")', not '$qemu_id'"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: $label: $problem"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $label"
  fi
}

# expect LABEL ENTRY STAMP WRITTEN [PATH-PREFIX]: one bootstrap on the entry and stamp given, with
# PATH-PREFIX before PATH.
expect() {
  local before status=0 out
  prepare "$2" "$3"
  before=$(state)
  out=$(PATH="${5:-}$PATH" "$bootstrap" 2>&1) || status=$?
  verdict "$1" "$status" "$out" "$4" "$before"
}

# A user without root and without sudo: `id -u` says 1000, sudo refuses.
no_root=$work.no-root
mkdir -p "$no_root"
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit 0; }\nexec /usr/bin/id "$@"\n' \
  >"$no_root/id"
printf '#!/bin/sh\necho "stand-in sudo: no root here" >&2\nexit 1\n' >"$no_root/sudo"
chmod +x "$no_root/id" "$no_root/sudo"

expect "a right entry is left as it is" "$right_entry" "$qemu_id" no
# Nothing to do needs no root: a user on a machine set up right is not sent to find one.
expect "a right entry is enough for a user without root" "$right_entry" "$qemu_id" no "$no_root:"

# waited_for_lock: a bootstrap that finds the entry wrong and then waits for the lock, while
# another bootstrap holds it and writes the entry right, must find it right once it has the lock
# and leave it: rewriting it would leave i386 programs starting meanwhile without a handler.
waited_for_lock() {
  local label="a bootstrap that waited for the lock leaves the entry the other one made right"
  local lock before status=0 out bootstrap_pid holder_pid waiting="" i
  prepare "${right_entry/enabled/disabled}" "$qemu_id"
  rm -f "$work.taken" "$work.release"
  lock=$(dirname "$BRANNOCK_BINFMT_STAMP")
  # The other bootstrap: holds the lock until told to let it go (two minutes at most, should this
  # test end on the way).
  flock "$lock" -c "touch '$work.taken'; for i in \$(seq 1200); do [ -e '$work.release' ] && break; sleep 0.1; done" &
  holder_pid=$!
  for i in $(seq 600); do [ -e "$work.taken" ] && break; sleep 0.1; done
  "$bootstrap" >"$work.out" 2>&1 &
  bootstrap_pid=$!
  # Waiting: its flock runs in the subshell that holds the lock's folder open.
  for i in $(seq 600); do
    waiting=$(pgrep -x flock -P "$(pgrep -d, -P "$bootstrap_pid" || echo 0)" || true)
    [ -n "$waiting" ] && break
    kill -0 "$bootstrap_pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s\n' "$right_entry" >"$BRANNOCK_BINFMT/qemu-i386"
  touch -d '2020-01-01' "$BRANNOCK_BINFMT"/*
  before=$(state)
  touch "$work.release"
  wait "$holder_pid" || true
  wait "$bootstrap_pid" || status=$?
  out=$(cat "$work.out")
  if [ -z "$waiting" ]; then
    echo "FAIL: $label: the bootstrap never waited for the lock (exit code $status)"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
    return
  fi
  verdict "$label" "$status" "$out" no "$before"
}

if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  expect "a disabled entry is written" "${right_entry/enabled/disabled}" "$qemu_id" yes
  expect "an entry for another interpreter is written" \
    "${right_entry/$qemu//usr/local/bin/qemu-i386}" "$qemu_id" yes
  expect "an entry older than the installed qemu is written" "$right_entry" "1 1" yes
  waited_for_lock
fi

[ "$failures" -eq 0 ]
