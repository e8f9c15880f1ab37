#!/usr/bin/env bash
# mksetup's speed against copying the same bytes: a payload of stored (incompressible) files,
# 100 MB by default, put into the stub by mksetup, and the same seven files copied with cp into
# a folder. Each is run 7 times after a warm-up; prints both medians and their ratio (mksetup
# should take at most twice as long as the copy).
#
#   bench/mksetup_bench.sh MKSETUP STUB [MEGABYTES]
#   e.g. bench/mksetup_bench.sh build/native/bin/mksetup build/win32/bin/BrannockStub.exe
set -euo pipefail
mksetup=$1 stub=$2 megabytes=${3:-100}

work=$(mktemp -d "${TMPDIR:-/tmp}/mksetup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/payload" "$work/copy"
names=(Quernholt.ex_ Vormaplex.ex_ Quernholt.Zeph_ Tennamil.txt Orbisk.txt Brannock.ex_ Brannock.lst)
shares=(30 20 15 5 5 24 1)  # per cent of the payload
for i in "${!names[@]}"; do
  head -c $((megabytes * 10000 * shares[i])) /dev/urandom >"$work/payload/${names[i]}"
done
cat "$work/payload/"* "$stub" >/dev/null

# median_ms COMMAND...: the median wall time of 7 runs, in milliseconds.
median_ms() {
  local times=() i start
  "$@"
  for ((i = 0; i < 7; i++)); do
    start=$(date +%s%N)
    "$@"
    times+=($((($(date +%s%N) - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 4p
}

copy() { cp "$work/payload/"* "$work/copy/"; }
build() { "$mksetup" --stub "$stub" "$work/payload" "$work/setup.exe"; }

copy_ms=$(median_ms copy)
mksetup_ms=$(median_ms build)
echo "payload $megabytes MB: copy $copy_ms ms, mksetup $mksetup_ms ms (median of 7)"
awk -v a="$mksetup_ms" -v b="$copy_ms" 'BEGIN { printf "ratio mksetup / copy: %.2f\n", a / (b > 0 ? b : 1) }'
