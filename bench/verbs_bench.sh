#!/usr/bin/env bash
# mksetup's reading verbs on large setups: time and peak memory of `-t` against sha256sum over
# the same file, and of `-l`, `-l --digests` and `-e`. The verbs read a setup at positions, a
# chunk at a time; the aim is `-t` within 1.5x of sha256sum's time and under 64 MiB at 1000 MiB.
#
#   bench/verbs_bench.sh MKSETUP LZHPACK [MIB...]      (default sizes: 600 999)
#   e.g. bench/verbs_bench.sh build/native/bin/mksetup build/native/bin/lzhpack
#        bench/verbs_bench.sh "cmake/wine-run build/win32/bin/mksetup.exe" \
#                             build/native/bin/lzhpack 600
#
# The setup is built by the native mksetup found beside LZHPACK (the stub and the second stage
# are the tests' small PE32 program, the second stage compressed by LZHPACK: a valid setup that
# -t passes); row 1 is random bytes filling it up to the size, the other rows 100,000 random
# bytes each. The rows' names come from that build's setup facts (its setup_facts.sh). Every run's exit status is
# checked: a failing verb stops the script with its message, and no figure is printed for it.
# Times are medians of RUNS runs (default 3) after a warm-up, wall clock; peak memory is the
# maximum resident set of the process (/usr/bin/time). Under Wine that process is Wine's loader
# (through qemu-user where i386 programs run that way), so its figure includes Wine's own; the
# script prints Wine's figure for `-h` beside it as the base line. `-t (progress)` runs with its
# output on a pseudo-terminal, with the progress line shown.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
read -r -a mksetup <<<"$1"
lzhpack=$2
shift 2
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(600 999)
runs=${RUNS:-3}
native_mksetup=$(dirname "$lzhpack")/mksetup
# shellcheck source=/dev/null
. "$(dirname "$lzhpack")/../setup_facts.sh" ||
  { echo "no setup facts beside $lzhpack's build (configure its preset)" >&2; exit 1; }
IFS='|' read -r -a names <<<"$BRANNOCK_PAYLOAD_NAMES"
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/verbs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/payload"

HERE=$here /usr/bin/python3 -c '
import os, sys
sys.path.insert(0, os.path.join(os.environ["HERE"], "tests", "tools"))
import pe_fixture
work = sys.argv[1]
program = pe_fixture.build_stub()
open(os.path.join(work, "stub.exe"), "wb").write(program)
open(os.path.join(work, "second.exe"), "wb").write(program + bytes(range(256)) * 64)
' "$work"
"$lzhpack" "$work/second.exe" "$work/payload/$BRANNOCK_INSTALLER_SOURCE"
for ((i = 1; i < ${#names[@]}; i++)); do
  [[ $i == "$BRANNOCK_INSTALLER_ROW" ]] || head -c 100000 /dev/urandom >"$work/payload/${names[i]}"
done

# timed COMMAND...: COMMAND under /usr/bin/time (into $work/time); with on_terminal set, both on a
# pseudo-terminal (Python's pty), so that mksetup shows its progress as on an author's terminal.
timed() {
  if [[ -n ${on_terminal:-} ]]; then
    /usr/bin/python3 -c 'import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)' \
      /usr/bin/time -f '%e %M' -o "$work/time" "$@"
  else
    /usr/bin/time -f '%e %M' -o "$work/time" "$@"
  fi
}

# measure LABEL COMMAND...: runs it once (it must succeed), then RUNS times; prints the median
# wall time in seconds and the largest peak resident set in MiB.
measure() {
  local label=$1 times=() peak=0 i out
  shift
  "$@" >/dev/null 2>"$work/err" || { echo "$label failed:" >&2; cat "$work/err" >&2; exit 1; }
  for ((i = 0; i < runs; i++)); do
    timed "$@" >/dev/null 2>"$work/err" </dev/null ||
      { echo "$label failed:" >&2; cat "$work/err" >&2; exit 1; }
    read -r seconds kib <"$work/time"
    times+=("$seconds")
    ((kib > peak)) && peak=$kib
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  printf '  %-22s %7.2f s  %7.1f MiB\n' "$label" "$median" "$(awk -v k="$peak" 'BEGIN{print k/1024}')"
  last_seconds=$median
}

measure "mksetup -h (base line)" "${mksetup[@]}" -h
for mib in "${sizes[@]}"; do
  rm -f "$work/payload/${names[0]}" "$work/setup.exe"
  head -c $(((mib << 20) - (1 << 20))) /dev/urandom >"$work/payload/${names[0]}"
  "$native_mksetup" --stub "$work/stub.exe" "$work/payload" "$work/setup.exe" ||
    { echo "building the $mib MiB setup failed" >&2; exit 1; }
  echo "setup of $(stat -c %s "$work/setup.exe") bytes ($mib MiB):"
  cat "$work/setup.exe" >/dev/null  # in the page cache for both readers
  measure "sha256sum" sha256sum "$work/setup.exe"
  sha=$last_seconds
  measure "mksetup -t" "${mksetup[@]}" -t -s "$work/setup.exe"
  awk -v t="$last_seconds" -v s="$sha" 'BEGIN { printf "  ratio -t / sha256sum: %.2f\n", t / (s > 0 ? s : 0.01) }'
  on_terminal=1 measure "mksetup -t (progress)" "${mksetup[@]}" -t "$work/setup.exe"
  measure "mksetup -l" "${mksetup[@]}" -l "$work/setup.exe"
  measure "mksetup -l --digests" "${mksetup[@]}" -l --digests "$work/setup.exe"
  measure "mksetup -e" bash -c 'rm -rf "$1" && shift && "$@"' - "$work/out" \
    "${mksetup[@]}" -e -s -d "$work/out" "$work/setup.exe"
  rm -rf "$work/out"
done
