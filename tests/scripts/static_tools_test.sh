#!/usr/bin/env bash
# The host tools an author is given are linked statically (cmake/static_tools.cmake), so that they
# run on any x86-64 Linux whatever its C library: each program has no program interpreter and no
# dynamic section (so no glibc symbol version it needs), asks for no kernel newer than 4.18 (the
# oldest of the distributions authors build on: RHEL 8; glibc's static floor is 3.2) and for no
# x86-64 level above the baseline, and runs with an empty environment.
#
#   static_tools_test.sh PROGRAM...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: static_tools_test.sh PROGRAM..." >&2; exit 2; }
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

for program in "$@"; do
  name=$(basename "$program")
  headers=$(readelf -lW "$program") || { fail "$name: readelf cannot read it"; continue; }
  if grep -q 'INTERP' <<<"$headers"; then
    fail "$name: has a program interpreter ($(grep -o 'interpreter: [^]]*' <<<"$headers"))"
  fi
  if grep -q 'DYNAMIC' <<<"$headers"; then
    fail "$name: has a dynamic section, needing: $(readelf -dW "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
  fi
  notes=$(readelf -nW "$program")
  kernel=$(sed -nE 's/.*OS: Linux, ABI: ([0-9]+\.[0-9]+).*/\1/p' <<<"$notes")
  if [ -z "$kernel" ]; then
    fail "$name: no ABI tag naming the oldest Linux kernel it runs on"
  elif [ "$(printf '%s\n4.18\n' "$kernel" | sort -V | tail -n 1)" != 4.18 ]; then
    fail "$name: needs Linux $kernel or later"
  fi
  if grep -E 'ISA needed:.*x86-64-v[234]' <<<"$notes" >/dev/null; then
    fail "$name: needs a processor above the x86-64 baseline: $(grep -o 'ISA needed:.*' <<<"$notes")"
  fi
  if ! version=$(env -i "$program" --version 2>&1) || [ -z "$version" ]; then
    fail "$name: --version with an empty environment failed: $version"
  fi
  echo "checked: $name ($(head -n 1 <<<"$version"); Linux $kernel or later)"
done

[ "$failures" -eq 0 ] && echo "all static" || exit 1
