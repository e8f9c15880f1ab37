#!/usr/bin/env bash
# mksetup's speed against copying the same bytes: a payload of stored (incompressible) files,
# 100 MB by default, put into the stub by mksetup, and the same seven files copied with cp into
# a folder. Each is run 7 times after a warm-up; prints both medians and their ratio (mksetup
# should take at most twice as long as the copy).
#
#   bench/mksetup_bench.sh MKSETUP STUB [MEGABYTES]
#   e.g. bench/mksetup_bench.sh build/native/bin/mksetup build/win32/bin/BrannockStub.exe
#
# The payload is one a real setup could carry: its second stage (the compressed row) is a real
# 32-bit Windows program (the stub itself) compressed with lzhpack (LZHPACK, default: the one
# beside MKSETUP, else build/native/bin/lzhpack); the other rows are random bytes, the first of
# them grown by the second stage's share. The rows' names come from the setup facts of MKSETUP's
# build (SETUP_FACTS, default its build folder's setup_facts.sh, else build/native's). Every build must succeed and the setup must pass
# `mksetup -t`: a failure stops the benchmark with mksetup's message and exit code 1, so no
# figure is ever printed for a build that did not happen.
set -euo pipefail
shopt -s inherit_errexit
[ $# -ge 2 ] && [ $# -le 3 ] || { sed -n '7,8p' "$0" | sed 's/^# \{0,1\}/usage: /' >&2; exit 2; }
mksetup=$1 stub=$2 megabytes=${3:-100}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lzhpack=${LZHPACK:-$(dirname "$mksetup")/lzhpack}
[ -x "$lzhpack" ] || lzhpack=$root/build/native/bin/lzhpack
[ -x "$lzhpack" ] || { echo "mksetup_bench: no lzhpack (build the native preset or set LZHPACK)" >&2; exit 1; }
[ -f "$stub" ] || { echo "mksetup_bench: no stub $stub" >&2; exit 1; }
facts=${SETUP_FACTS:-$(dirname "$mksetup")/../setup_facts.sh}
[ -f "$facts" ] || facts=$root/build/native/setup_facts.sh
# shellcheck source=/dev/null
. "$facts" || { echo "mksetup_bench: no setup facts (configure the native preset)" >&2; exit 1; }
IFS='|' read -r -a names <<<"$BRANNOCK_PAYLOAD_NAMES"

work=$(mktemp -d "${TMPDIR:-/tmp}/mksetup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/payload" "$work/copy"
shares=(54 20 15 5 5 0 1)  # per cent of the payload; row 1 carries the second stage's 24 as well
[ ${#shares[@]} -eq ${#names[@]} ] ||
  { echo "mksetup_bench: ${#names[@]} payload rows, ${#shares[@]} shares here" >&2; exit 1; }
for i in "${!names[@]}"; do
  [ "$i" != "$BRANNOCK_INSTALLER_ROW" ] || continue
  head -c $((megabytes * 10000 * shares[i])) /dev/urandom >"$work/payload/${names[i]}"
done
"$lzhpack" "$stub" "$work/payload/$BRANNOCK_INSTALLER_SOURCE" ||
  { echo "mksetup_bench: lzhpack cannot compress $stub" >&2; exit 1; }
cat "$work/payload/"* "$stub" >/dev/null

# median_ms COMMAND...: the median wall time of 7 runs, in milliseconds; stops the benchmark when
# a run fails.
median_ms() {
  local times=() i start
  "$@" || { echo "mksetup_bench: $* failed (exit code $?)" >&2; exit 1; }
  for ((i = 0; i < 7; i++)); do
    start=$(date +%s%N)
    "$@" || { echo "mksetup_bench: $* failed (exit code $?)" >&2; exit 1; }
    times+=($((($(date +%s%N) - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 4p
}

copy() { cp "$work/payload/"* "$work/copy/"; }
build() { "$mksetup" --stub "$stub" "$work/payload" "$work/setup.exe"; }

copy_ms=$(median_ms copy)
mksetup_ms=$(median_ms build)
# What was timed is a setup that checks out: every row against its record, the second stage
# expanded in full.
"$mksetup" -t -s "$work/setup.exe" || { echo "mksetup_bench: the built setup does not check out" >&2; exit 1; }
echo "payload $megabytes MB: copy $copy_ms ms, mksetup $mksetup_ms ms (median of 7)"
awk -v a="$mksetup_ms" -v b="$copy_ms" 'BEGIN { printf "ratio mksetup / copy: %.2f\n", a / (b > 0 ? b : 1) }'
