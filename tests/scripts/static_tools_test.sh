#!/usr/bin/env bash
# The host tools an author is given are linked statically (cmake/static_tools.cmake), so that they
# run on any x86-64 Linux whatever its C library: each program has no program interpreter and no
# dynamic section (so no glibc symbol version it needs), and runs with an empty environment.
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
  if ! version=$(env -i "$program" --version 2>&1) || [ -z "$version" ]; then
    fail "$name: --version with an empty environment failed: $version"
  fi
  echo "checked: $name ($(head -n 1 <<<"$version"))"
done

[ "$failures" -eq 0 ] && echo "all static" || exit 1
