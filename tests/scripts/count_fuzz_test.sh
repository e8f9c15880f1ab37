#!/usr/bin/env bash
# scripts/count-fuzz on a list of targets and the log of a scripts/fuzz run: every target clean;
# one failed; one left out of the run (it must count as a failure, not as nothing); no list.
#
#   count_fuzz_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
count=${1:?usage: count_fuzz_test.sh SOURCE_DIR WORK_DIR}/scripts/count-fuzz
work=${2:?usage: count_fuzz_test.sh SOURCE_DIR WORK_DIR}
mkdir -p "$work"
failures=0
printf 'fuzz_expand\nfuzz_driver\nfuzz_pe\n' >"$work/targets.txt"

# expect LABEL EXPECTED LIST LOG-TEXT
expect() {
  printf '%s\n' "$4" >"$work/fuzz.log"
  local got
  got=$("$count" "$3" "$work/fuzz.log" 2>/dev/null) || got="exit code $?: $got"
  if [ "$got" = "$2" ]; then
    echo "ok: $1: $got"
  else
    echo "FAIL: $1: '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}

clean() { echo "fuzz: $1 clean (1000 runs, 500 exec/s, cov 10, ft 20)"; }
expect "every target clean" "3 0" "$work/targets.txt" "$(clean fuzz_expand; clean fuzz_driver; clean fuzz_pe)"
expect "one failed" "2 1" "$work/targets.txt" \
  "$(clean fuzz_expand; echo "fuzz: fuzz_driver FAILED (exit 1; log: x)"; clean fuzz_pe)"
expect "one left out of the run" "2 1" "$work/targets.txt" "$(clean fuzz_expand; clean fuzz_pe)"
expect "a name that only begins like a target's" "2 1" "$work/targets.txt" \
  "$(clean fuzz_expand; clean fuzz_pe; clean fuzz_driver_old)"
expect "no list of targets" "0 1" "$work/missing.txt" "$(clean fuzz_expand)"

[ "$failures" -eq 0 ]
