#!/usr/bin/env bash
# scripts/test counts a preset whose configure or build fails as one failure, and goes on with
# the next: it must never end "0 passed, 0 failed" (exit 0) after a build that failed. What a
# failed test printed is in its output. The real
# scripts/test and scripts/count-ctest run in a copy of the tree, with stand-ins for cmake and
# ctest on PATH (cmake fails the steps named in FAIL; ctest reports 3 tests, one failed when FAIL says so) and for
# scripts/bootstrap and cmake/wine-run.
#
#   scripts_test_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=${1:?usage: scripts_test_test.sh SOURCE_DIR WORK_DIR}
work=${2:?usage: scripts_test_test.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work/tree/scripts" "$work/tree/cmake" "$work/bin"
cp "$source_dir/scripts/test" "$source_dir/scripts/count-ctest" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/bootstrap"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/cmake/wine-run"
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
# cmake --preset PRESET (configure) or cmake --build --preset PRESET (build)
if [ "$1" = --build ]; then step=build preset=$3; else step=configure preset=$2; fi
case " $FAIL " in
  *" $step-$preset "*) echo "stand-in cmake: the $step of $preset fails" >&2; exit 1 ;;
esac
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/bin/sh
# ctest --preset PRESET: 3 tests passed; with test-PRESET in FAIL, one of them fails saying why
case " $FAIL " in
  *" test-$2 "*)
    printf '1/3 Test #1: a.ok ....   Passed    0.1 sec\n2/3 Test #2: b.bad ...***Failed    2.9 sec\n'
    printf 'FAIL: the reason b.bad gives\n3/3 Test #3: c.ok ....   Passed    0.1 sec\n'
    echo "67% tests passed, 1 tests failed out of 3" ;;
  *) echo "100% tests passed, 0 tests failed out of 3" ;;
esac
EOF
chmod +x "$work"/tree/scripts/* "$work/tree/cmake/wine-run" "$work"/bin/*
failures=0

# expect FAIL PRESETS EXPECTED-LAST-LINE EXPECTED-EXIT-CODE [A-LINE-THE-OUTPUT-MUST-HAVE]
expect() {
  local out status=0 last
  out=$(FAIL=$1 PATH="$work/bin:$PATH" "$work/tree/scripts/test" $2 2>&1) || status=$?
  last=$(tail -n 1 <<<"$out")
  if [ "$last" = "$3" ] && [ "$status" -eq "$4" ] && grep -qF -- "${5:-$3}" <<<"$out"; then
    echo "ok: failing '$1' of '$2': $last (exit code $status)"
  else
    echo "FAIL: failing '$1' of '$2': '$last' (exit code $status), expected '$3' (exit code $4)" \
      "${5:+and a line '$5'}"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

expect "" "native" "3 passed, 0 failed" 0
expect "configure-native" "native" "0 passed, 1 failed" 1
expect "build-native" "native" "0 passed, 1 failed" 1
expect "build-native" "native asan" "3 passed, 1 failed" 1
# A failed test's own words are in the run's output, not only in its log.
expect "test-native" "native" "2 passed, 1 failed" 1 "   FAIL: the reason b.bad gives"

[ "$failures" -eq 0 ]
