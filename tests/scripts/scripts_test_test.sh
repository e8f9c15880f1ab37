#!/usr/bin/env bash
# scripts/test counts a preset whose configure or build fails as one failure, and goes on with
# the next: it must never end "0 passed, 0 failed" (exit 0) after a build that failed. The real
# scripts/test and scripts/count-ctest run in a copy of the tree, with stand-ins for cmake and
# ctest on PATH (cmake fails the steps named in FAIL; ctest reports 3 tests passed) and for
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
printf '#!/bin/sh\necho "100%% tests passed, 0 tests failed out of 3"\n' >"$work/bin/ctest"
chmod +x "$work"/tree/scripts/* "$work/tree/cmake/wine-run" "$work"/bin/*
failures=0

# expect FAIL PRESETS EXPECTED-LAST-LINE EXPECTED-EXIT-CODE
expect() {
  local out status=0 last
  out=$(FAIL=$1 PATH="$work/bin:$PATH" "$work/tree/scripts/test" $2 2>&1) || status=$?
  last=$(tail -n 1 <<<"$out")
  if [ "$last" = "$3" ] && [ "$status" -eq "$4" ]; then
    echo "ok: failing '$1' of '$2': $last (exit code $status)"
  else
    echo "FAIL: failing '$1' of '$2': '$last' (exit code $status), expected '$3' (exit code $4)"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

expect "" "native" "3 passed, 0 failed" 0
expect "configure-native" "native" "0 passed, 1 failed" 1
expect "build-native" "native" "0 passed, 1 failed" 1
expect "build-native" "native asan" "3 passed, 1 failed" 1

[ "$failures" -eq 0 ]
