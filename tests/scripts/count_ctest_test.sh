#!/usr/bin/env bash
# scripts/count-ctest on ctest logs: one with a summary, one where a failed test printed a summary
# line of its own before ctest's (ctest's, the last, is the run's), one that ends without one (a
# crashed run must count as a failure, not as "0 failed"), one that found no tests.
#
#   count_ctest_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
count=${1:?usage: count_ctest_test.sh SOURCE_DIR WORK_DIR}/scripts/count-ctest
work=${2:?usage: count_ctest_test.sh SOURCE_DIR WORK_DIR}
mkdir -p "$work"
failures=0

# expect LABEL EXPECTED LOG-TEXT
expect() {
  printf '%s\n' "$3" >"$work/ctest.log"
  local got
  got=$("$count" "$work/ctest.log" 2>&1) || got="exit code $?: $got"
  if [ "$got" = "$2" ]; then
    echo "ok: $1: $got"
  else
    echo "FAIL: $1: '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}

expect "summary" "28 2" "    Start 1: Driver.Empty
1/30 Test #1: Driver.Empty .....   Passed    0.01 sec

93% tests passed, 2 tests failed out of 30

The following tests FAILED:"
# A test of scripts/test runs ctest itself; its output, shown because it failed, holds that run's
# summary.
expect "a failed test's output holds a summary of its own" "1 1" "    Start 1: scripts.test_counts
1/2 Test #1: scripts.test_counts ......***Failed    2.00 sec
100% tests passed, 0 tests failed out of 3
    Start 2: scripts.count_ctest
2/2 Test #2: scripts.count_ctest ......   Passed    0.10 sec

50% tests passed, 1 tests failed out of 2

The following tests FAILED:
	  1 - scripts.test_counts (Failed)"
expect "no summary (the run crashed)" "0 1" "    Start 1: Driver.Empty
1/30 Test #1: Driver.Empty .....   Passed    0.01 sec
Segmentation fault"
expect "no tests found" "0 0" "Test project /work/build/fuzz
No tests were found!!!"

[ "$failures" -eq 0 ]
