#!/usr/bin/env bash
# Two clean builds of the win32 preset from copies of the sources in two different folders must
# give byte-identical BrannockStub.exe and BrannockSetup.exe: no time, path or chance in them.
#   reproducible_build.sh SOURCE_DIR WORK_DIR HOST_TOOLS_DIR
# The PE time stamp comes from SOURCE_DATE_EPOCH, here the source's last commit time as in a
# normal build (the copies have no git history of their own). The host tools (mksetup, lzhpack)
# are taken ready-made from HOST_TOOLS_DIR; their output is what is compared.
set -euo pipefail
source_dir=$1 work=$2 host_tools=$3

SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
rm -rf "$work"
trees=("$work/one/src" "$work/second build/elsewhere/src")
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$tree")
  (cd "$tree" &&
    cmake --preset win32 -DBRANNOCK_HOST_TOOLS="$host_tools" >"$tree/../configure.log" 2>&1 &&
    cmake --build build/win32 --parallel 2 --target BrannockSetup >"$tree/../build.log" 2>&1) ||
    { echo "FAIL: the build in $tree failed; see its logs beside it" >&2; exit 1; }
done
status=0
for program in BrannockStub.exe BrannockSetup.exe; do
  a="${trees[0]}/build/win32/bin/$program" b="${trees[1]}/build/win32/bin/$program"
  if cmp -s "$a" "$b"; then
    echo "-- $program: identical ($(stat -c %s "$a") bytes, $(sha256sum <"$a" | cut -c1-16)...)"
  else
    echo "FAIL: $program differs between the two builds: $(cmp "$a" "$b" | head -n 1)" >&2
    status=1
  fi
  if grep -qa -e "$work" -e "$source_dir" "$a"; then
    echo "FAIL: $program holds a build path" >&2
    status=1
  fi
done
exit $status
