#!/usr/bin/env bash
# scripts/bootstrap on a machine that runs i386 programs through qemu-user writes the qemu-i386
# entry of binfmt_misc only when it is missing or wrong: rewriting a right one would leave Wine
# programs starting meanwhile without a handler ("Exec format error"). The kernel's folder is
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

# expect LABEL ENTRY STAMP WRITTEN: the entry and the stamp as the machine has them; WRITTEN
# "no": nothing may change; "yes": the entry is registered anew and the stamp written.
expect() {
  local label=$1 before status=0 out problem=""
  rm -rf "$work"
  mkdir -p "$BRANNOCK_BINFMT" "$(dirname "$BRANNOCK_BINFMT_STAMP")"
  : >"$BRANNOCK_BINFMT/register"
  printf '%s\n' "$2" >"$BRANNOCK_BINFMT/qemu-i386"
  printf '%s\n' "$3" >"$BRANNOCK_BINFMT_STAMP"
  touch -d '2020-01-01' "$BRANNOCK_BINFMT"/* "$BRANNOCK_BINFMT_STAMP"
  before=$(state)
  out=$("$bootstrap" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    problem="exit code $status"
  elif [ "$4" = no ] && [ "$(state)" != "$before" ]; then
    problem="wrote to a right entry: $(diff <(echo "$before") <(state) | tr '\n' ' ' || true)"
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

expect "a right entry is left as it is" "$right_entry" "$qemu_id" no
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  expect "a disabled entry is written" "${right_entry/enabled/disabled}" "$qemu_id" yes
  expect "an entry for another interpreter is written" \
    "${right_entry/$qemu//usr/local/bin/qemu-i386}" "$qemu_id" yes
  expect "an entry older than the installed qemu is written" "$right_entry" "1 1" yes
fi

[ "$failures" -eq 0 ]
