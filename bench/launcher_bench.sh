#!/usr/bin/env bash
# The launcher's run time on a large setup under Wine, with and without the integrity record:
# what checking the payload and hashing the second stage cost next to writing and expanding it.
#
#   bench/launcher_bench.sh prepare MKSETUP STUB DIR [MEGABYTES]
#       builds DIR/with/BrannockSetup.exe (as mksetup makes it, with the record) and
#       DIR/without/BrannockSetup.exe (the same bytes with the record's name changed, so that the
#       program finds none), the second stage being the sample one with MEGABYTES (default 64) of
#       program-like bytes appended, as a large installer carries data after its code
#   bench/launcher_bench.sh run SETUP
#       one run under Wine (in BRANNOCK_WINEPREFIX, default a prefix beside the setup): a fresh working
#       folder, the setup run to its end, then a wait for the second stage's log
#
# Time "run" with any whole-process timer (several runs, the median; for example a loop around
# /usr/bin/time); the server of the bench prefix stays up between runs so that each run starts
# alike. Needs an X display (cmake/virtual-display) for the application window. The sample
# payload comes from a win32 build: BRANNOCK_PAYLOAD (default build/win32/payload) and
# BRANNOCK_STAGE2 (default build/win32/resources/payload/programs/ and the expanded second
# stage's name), the rows' names from its setup facts (build/win32/setup_facts.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

case "${1:-}" in
  prepare)
    mksetup=$2 stub=$3 dir=$4 megabytes=${5:-64}
    # shellcheck source=/dev/null
    . "$root/build/win32/setup_facts.sh"
    IFS='|' read -r -a names <<<"$BRANNOCK_PAYLOAD_NAMES"
    target=$BRANNOCK_INSTALLER_TARGET
    payload=${BRANNOCK_PAYLOAD:-$root/build/win32/payload}
    stage2=${BRANNOCK_STAGE2:-$root/build/win32/resources/payload/programs/$target}
    mkdir -p "$dir/payload" "$dir/with" "$dir/without"
    for name in "${names[@]}"; do
      [ "$name" = "$BRANNOCK_INSTALLER_SOURCE" ] || cp "$payload/$name" "$dir/payload/"
    done
    # Program-like bytes (the host's own libraries), so the expansion runs as it would on a real
    # installer: neither all matches nor all literals.
    {
      cat "$stage2"
      find /usr/lib -type f -name '*.so*' -size +100k 2>/dev/null | sort | xargs cat 2>/dev/null |
        head -c $((megabytes * 1024 * 1024)) || true  # head ends the pipe early on purpose
    } >"$dir/payload/$target"
    "$mksetup" --stub "$stub" "$dir/payload" "$dir/with/BrannockSetup.exe"
    # INTEGRITY, as the resource directory stores the name (UTF-16): changed to JNTEGRITY.
    python3 - "$dir/with/BrannockSetup.exe" "$dir/without/BrannockSetup.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
name = "INTEGRITY".encode("utf-16-le")
at = data.find(name)
assert at >= 0 and data.find(name, at + 1) < 0, "the record's name is not found once"
data[at] = ord("J")
open(sys.argv[2], "wb").write(bytes(data))
PY
    ls -l "$dir/payload/$target" "$dir"/with*/BrannockSetup.exe "$dir"/without/BrannockSetup.exe
    ;;

  run)
    setup=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
    export BRANNOCK_WINEPREFIX="${BRANNOCK_WINEPREFIX:-$(dirname "$setup")/prefix}"
    wine_run=$root/cmake/wine-run
    "$wine_run" --make-prefix
    work=$(find "$BRANNOCK_WINEPREFIX/drive_c/users" -maxdepth 5 -type d -name 'Inst-*' 2>/dev/null | head -n 1)
    [ -z "$work" ] || rm -rf "$work"
    # The setup's own processor time (user + system), read from /proc while it runs: on a busy
    # machine its wall time says more about the other processes than about the launcher.
    "$wine_run" "$setup" >/dev/null 2>&1 &
    runner=$!
    ticks=0
    while kill -0 "$runner" 2>/dev/null; do
      for pid in $(pgrep -f "$(basename "$(dirname "$setup")")/BrannockSetup.exe" || true); do
        # Fields 14 and 15 of /proc/PID/stat, counted after the command name in parentheses.
        now=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }') || now=0
        [ "${now:-0}" -le "$ticks" ] || ticks=$now
      done
      sleep 0.05
    done
    wait "$runner" || { echo "the setup failed" >&2; exit 1; }
    [ -z "${BENCH_CPU_LOG:-}" ] || echo "$setup $ticks" >>"$BENCH_CPU_LOG"
    work=$(find "$BRANNOCK_WINEPREFIX/drive_c/users" -maxdepth 5 -type d -name 'Inst-*' | head -n 1)
    for ((i = 0; i < 600; i++)); do
      [ -s "$work/stage2.log" ] && exit 0
      sleep 0.1
    done
    echo "the second stage did not start" >&2
    exit 1
    ;;

  *)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
esac
