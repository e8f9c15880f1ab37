#!/usr/bin/env bash
# The author's guide's build, for both forms of an author's payload: Brannock.ex_ as given, or
# Brannock.exe, which mksetup compresses:
#   cmake --preset win32 -B DIR -DPAYLOAD_DIR=PAYLOAD && cmake --build DIR
# Run cheaply: configured as written (the host tools ready-made), then the whole build walked by
# make without running its commands (-n -k), which says "No rule to make target" wherever a
# target's input is missing; and, for Brannock.exe, the targets that take the payload (the stub,
# the setup, the compressed row taken back from it for the tests) built for real; that row
# expands to the Brannock.exe given.
#   guide_build.sh SOURCE_DIR WORK_DIR HOST_TOOLS_DIR SAMPLE_PAYLOAD_DIR
set -euo pipefail
source_dir=$1 work=$2 host_tools=$3 sample=$4

rm -rf "$work"
mkdir -p "$work/ex_" "$work/exe"
for name in "$sample"/*; do cp "$name" "$work/ex_/"; cp "$name" "$work/exe/"; done
"$host_tools/lzhexpand" "$work/ex_/Brannock.ex_" "$work/exe/Brannock.exe"
rm "$work/exe/Brannock.ex_"

status=0
for form in ex_ exe; do
  build="$work/build-$form" log="$work/$form.log"
  if ! (cd "$source_dir" &&
        cmake --preset win32 -B "$build" -DPAYLOAD_DIR="$work/$form" \
          -DBRANNOCK_HOST_TOOLS="$host_tools") >"$log" 2>&1; then
    echo "FAIL: Brannock.$form payload: configuring failed; see $log" >&2
    status=1
    continue
  fi
  # make -n -k: the libraries other folders' targets link are not made by a dry run, so make
  # names them (relative, in the build folder) and goes on; an input from outside the build
  # folder (an absolute path: a source or a payload file) that has no rule is the fault.
  cmake --build "$build" -- -n -k >>"$log" 2>&1 || true
  if grep -q "No rule to make target '/" "$log"; then
    echo "FAIL: Brannock.$form payload: the build has a missing input:" >&2
    grep -m 3 "No rule to make target '/" "$log" >&2
    status=1
    continue
  fi
  echo "-- Brannock.$form payload: configured; every target's inputs are there or made"
done
# The Brannock.exe form's own steps, for real.
if [ $status -eq 0 ]; then
  if cmake --build "$work/build-exe" --parallel 2 --target brannock_test_payload \
       >>"$work/exe.log" 2>&1 &&
     "$host_tools/lzhexpand" "$work/build-exe/tests/launcher/payload_from_setup/Brannock.ex_" \
       "$work/expanded.exe" && cmp -s "$work/expanded.exe" "$work/exe/Brannock.exe"; then
    echo "-- Brannock.exe payload: BrannockSetup.exe built, its Brannock.ex_ taken back for the tests"
  else
    echo "FAIL: Brannock.exe payload: building the setup and its test payload failed; see $work/exe.log" >&2
    status=1
  fi
fi
exit $status
