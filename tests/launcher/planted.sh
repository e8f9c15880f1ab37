#!/usr/bin/env bash
# BrannockSetup.exe on users' machines, under Wine: planted.sh CASE.
#
# Temp folders whose names the ANSI code page cannot hold, and a working folder prepared in
# advance by another process of the user, with links where the program writes or a DLL that the
# second stage would load. Run by CTest
# (tests/launcher/CMakeLists.txt passes the paths as E2E_* variables) under an X display. The
# case "prefix" makes a Wine prefix of its own, with a stand-in system32 folder inside it and
# stand-in files outside it; every other case sets the temp folder (TEMP and TMP in
# HKCU\Environment), prepares the folder, runs the program and checks that no byte of the
# stand-ins changed, that nothing planted was started, and that the run either completed with
# fresh files or ended with the error box and exit code 1. Unix symbolic and hard links stand in
# for Windows links (Wine 8 cannot make junctions). Under Wine the shipped setup ($E2E_SETUP) works
# as a run without elevation does: in the folder it finds, every file written under a fresh name
# and moved onto its own. The cases of the protected path (a folder made in advance moved aside to
# the folder's name with ".1.old" added and a new one created; a link at the folder's name, which Wine
# follows however it is opened, refused) run $E2E_SETUP_PROTECTED, the test build that differs
# from the shipped one only in protecting its folder under Wine too.
set -euo pipefail

case_name=${1:?usage: planted.sh CASE}

# Wine's ANSI code page is then 1252, as on a Western Windows.
export LC_ALL=C.UTF-8
# Wine itself is set up only by cmake/wine-run ($E2E_WINE_RUN); it takes the prefix from here.
# $E2E_WORK is this script's own folder: e2e.sh's prefix lies elsewhere.
export BRANNOCK_WINEPREFIX="$E2E_WORK/prefix"
drive_c="$BRANNOCK_WINEPREFIX/drive_c"
standin="$drive_c/windows/standin32"  # a system32 stand-in inside the prefix
outside="$E2E_WORK/outside"           # files and a folder outside the prefix
users_win='C:\users\Public'
users="$drive_c/users/Public"
box_title=$E2E_BOX_TITLE
installer=$E2E_INSTALLER
IFS='|' read -r -a payload_names <<<"$E2E_PAYLOAD_NAMES"

# fail, note, at_exit, stop_wine, start_wine and run_to_box, shared with the other Wine script.
source "$(dirname "${BASH_SOURCE[0]}")/wine_script.sh"

# use_temp NAME: the temp folder C:\users\Public\NAME (made on the Unix side); sets temp and work.
use_temp() {
  temp="$users/$1"
  work="$temp/$E2E_WORK_FOLDER"
  rm -rf "$temp"
  mkdir -p "$temp"
  local variable
  for variable in TEMP TMP; do
    # Bounded, so that a Wine start that never returns names its step instead of ending as a
    # silent timeout of the whole case.
    timeout 60 "$E2E_WINE_RUN" reg add 'HKCU\Environment' /v "$variable" /t REG_SZ \
      /d "$users_win\\$1" /f >/dev/null 2>&1 || fail "cannot set $variable (exit code $?)"
  done
  note "temp folder set to $users_win\\$1"
}

# Names, sizes, link targets and hashes of everything in the stand-ins.
standins_state() {
  local dir
  for dir in "$standin" "$outside"; do
    (cd "$dir" && find . -printf '%p %y %s %l\n' | sort && find . -type f -exec sha256sum {} + | sort)
  done
}

# run_setup [SETUP]: runs the program (the shipped setup unless another is named) to its end; an
# error box that comes up is read and closed with Return. Sets rc (exit code) and box (the box's
# text, empty when none came up).
run_setup() {
  local setup=${1:-$E2E_SETUP}
  run_to_box "$setup"
  note "run of $(basename "$(dirname "$setup")")/$(basename "$setup"): exit code $rc after $((waited / 10)) s, box: ${box:-(none seen)}"
}

# Nothing started anywhere: no stage2.log in the working folder or the stand-ins within 5 s.
expect_nothing_started() {
  sleep 5
  local log
  log=$(find "$temp" "$standin" "$outside" -name stage2.log 2>/dev/null | head -n 1)
  [ -z "$log" ] || fail "a second stage was started: $log"
}

# The run completed: exit 0, no box, the seven files and the expanded installer as plain files
# of their own with the right bytes, no fresh file left, and the second stage started in the
# working folder (it writes stage2.log into its current folder).
expect_complete_run() {
  [ "$rc" = 0 ] && [ -z "$box" ] || fail "exit code $rc, box: $box"
  local name i
  for name in "${payload_names[@]}" "$installer"; do
    [ -f "$work/$name" ] && [ ! -L "$work/$name" ] || fail "$name is not a plain file"
    [ "$(stat -c %h "$work/$name")" = 1 ] || fail "$name is still linked elsewhere"
  done
  for name in "${payload_names[@]}"; do
    cmp -s "$E2E_PAYLOAD/$name" "$work/$name" || fail "$name differs from the payload"
  done
  cmp -s "$E2E_STAGE2" "$work/$installer" || fail "$installer is not the expanded second stage"
  for ((i = 0; i < 300; i++)); do [ -s "$work/stage2.log" ] && break; sleep 0.1; done
  [ -s "$work/stage2.log" ] || fail "the second stage did not start in the working folder"
  [ -z "$(find "$work" -name '~*.tmp')" ] || fail "fresh files left: $(ls "$work")"
}

# The run was refused: the box with the given message, exit code 1, nothing started.
expect_refused() {  # expect_refused MESSAGE-PATTERN
  [ "$rc" = 1 ] || fail "exit code $rc (box: $box)"
  [[ "$box" =~ ^Exception\ EFCreateError\ im\ Modul\ BrannockSetup\.exe\ bei\ [0-9A-F]{8}\.$'\n'$1$ ]] ||
    fail "the box reads: $box"
  expect_nothing_started
}

expect_standins_unchanged() {
  [ "$(standins_state)" = "$before" ] || fail "a stand-in changed: $(diff <(echo "$before") <(standins_state) | head)"
}

# The stand-ins, made afresh for each case.
make_standins() {
  rm -rf "$standin" "$outside"
  mkdir -p "$standin" "$outside/folder"
  cp "$E2E_STAGE2" "$standin/version.dll"
  printf 'kernel stand-in\r\n' >"$standin/kernel32.dll"
  local name
  for name in "${payload_names[@]}" "$installer"; do
    printf 'outside file for %s\r\n' "$name" >"$outside/$name"
  done
  printf 'in the outside folder\r\n' >"$outside/folder/keep.txt"
  before=$(standins_state)
}

case "$case_name" in
  prefix)
    [ -n "${DISPLAY:-}" ] || fail "needs an X display: run ctest under cmake/virtual-display"
    stop_wine
    rm -rf "$E2E_WORK"
    mkdir -p "$E2E_WORK"
    start_wine || fail "cannot make the Wine prefix or start Wine in it"
    note "fresh prefix $BRANNOCK_WINEPREFIX"
    exit 0
    ;;
  cleanup)
    stop_wine
    exit 0
    ;;
esac

# --- races: another process of the user acts while the program runs ----------------------------
# Each row: the other program is never started, nothing outside the working folder changes, and
# the run completes with the second stage just expanded (or ends with the box, nothing started).

# The other program: the sample second stage with "EVIL" appended, compressed as an author would.
make_evil() {
  cat "$E2E_STAGE2" >"$E2E_WORK/evil.exe"
  printf 'EVIL' >>"$E2E_WORK/evil.exe"
  "$(dirname "$E2E_LZHEXPAND")/lzhpack" "$E2E_WORK/evil.exe" "$E2E_WORK/evil.ex_" >/dev/null ||
    fail "cannot compress the other program"
}

# The run completed with the checked expansion started, or was refused with nothing started.
expect_checked_or_refused() {
  if [ -n "$box" ]; then
    [ "$rc" = 1 ] || fail "box shown, but exit code $rc"
    expect_nothing_started
    return
  fi
  [ "$rc" = 0 ] || fail "exit code $rc"
  cmp -s "$E2E_STAGE2" "$work/$installer" || fail "$installer is not the expanded second stage"
  local i
  for ((i = 0; i < 300; i++)); do [ -s "$work/stage2.log" ] && break; sleep 0.1; done
  [ -s "$work/stage2.log" ] || fail "the second stage did not start in the working folder"
  [ -z "$(find "$work" -name '~*.tmp')" ] || fail "fresh files left: $(ls "$work")"
}

race_case() {
  local watcher
  case "$1" in
    race_source_swapped)
      # Brannock.ex_ is replaced by the other program's the moment it appears (from the Unix
      # side, which no Windows sharing stops).
      make_evil
      use_temp planted
      (for ((i = 0; i < 2000000; i++)); do
        if [ -e "$work/Brannock.ex_" ]; then mv "$E2E_WORK/evil.ex_" "$work/Brannock.ex_"; exit 0; fi
      done) &
      watcher=$!
      run_setup
      wait "$watcher" || true
      [ ! -e "$E2E_WORK/evil.ex_" ] || fail "the watcher never swapped Brannock.ex_"
      expect_checked_or_refused
      ;;
    race_expansion_rewritten)
      # A Win32 process opens every fresh file it sees for writing and puts its bytes in.
      use_temp planted
      mkdir -p "$work"
      timeout 600 "$E2E_WINE_RUN" "$E2E_HELPER" rewrite "$users_win\\planted\\$E2E_WORK_FOLDER" 500 \
        >"$E2E_WORK/rewrites.txt" 2>/dev/null &
      watcher=$!
      started+=("$watcher")
      for ((i = 0; i < 1200; i++)); do  # until the helper watches (a guard against a hang)
        [ -e "$work.rewriting" ] || kill -0 "$watcher" 2>/dev/null || break
        [ -e "$work.rewriting" ] && break
        sleep 0.1
      done
      [ -e "$work.rewriting" ] || fail "the rewriting helper did not start"
      run_setup
      touch "$work.stop"
      wait "$watcher" || true
      forget_started "$watcher"
      opened=$(tr -d '\r\n' <"$E2E_WORK/rewrites.txt")
      [ "$opened" = 0 ] || fail "the expansion could be opened for writing ${opened:-?} times"
      expect_checked_or_refused
      ;;
    race_temp_retargeted)
      # TEMP is a link to the real temp folder; after row 1 it is pointed at a stand-in folder
      # that holds a working folder of its own.
      mkdir -p "$standin/decoy/$E2E_WORK_FOLDER"
      printf 'decoy list\r\n' >"$standin/decoy/$E2E_WORK_FOLDER/Brannock.lst"
      before=$(standins_state)
      use_temp realtemp
      use_temp linked
      rm -rf "$users/linked"
      ln -s "$users/realtemp" "$users/linked"
      temp="$users/realtemp"
      work="$temp/$E2E_WORK_FOLDER"
      (for ((i = 0; i < 2000000; i++)); do
        if [ -e "$work/${payload_names[0]}" ]; then ln -sfn "$standin/decoy" "$users/linked"; exit 0; fi
      done) &
      watcher=$!
      run_setup
      wait "$watcher" || true
      [ "$(readlink "$users/linked")" = "$standin/decoy" ] || fail "the watcher never retargeted the link"
      expect_checked_or_refused
      [ -n "$box" ] || expect_complete_run
      ;;
  esac
  expect_standins_unchanged
  note "$1: the other program not started (exit code $rc${box:+, box})"
}

make_standins
case "$case_name" in
  temp_ascii | temp_umlaut | temp_cyrillic | temp_chinese)
    declare -A names=([temp_ascii]='Plain Temp' [temp_umlaut]='Jürgen Müller' [temp_cyrillic]='Юрий'
      [temp_chinese]='张伟')
    use_temp "${names[$case_name]}"
    run_setup
    expect_complete_run
    note "temp folder ${names[$case_name]}: run completed there ($(head -n 1 "$work/stage2.log" | tr -d '\r'))"
    if [ "$case_name" = temp_cyrillic ]; then
      # The protected path creates its folder in the temp folder through a handle opened by its
      # short name: the same, from a temp folder of its own.
      use_temp "${names[$case_name]} 2"
      run_setup "$E2E_SETUP_PROTECTED"
      expect_complete_run
      note "the protected path: run completed there too"
    fi
    ;;

  temp_bestfit)
    # "ł" has the best-fit look-alike "l" in code page 1252: Pawel is another user's folder.
    mkdir -p "$users/Pawel"
    echo 'not yours' >"$users/Pawel/keep.txt"
    use_temp 'Paweł'
    run_setup
    expect_complete_run
    [ "$(ls -A "$users/Pawel")" = keep.txt ] || fail "the look-alike folder was written to"
    note "Paweł used through its short name; Pawel untouched"
    ;;

  folder_link_inside | folder_link_outside | folder_dangling | folder_link_sibling)
    use_temp planted
    # A folder beside the working folder whose name begins with the working folder's name.
    sibling="$work.real"
    mkdir -p "$sibling"
    echo 'beside the working folder' >"$sibling/keep.txt"
    case "$case_name" in
      folder_link_inside) ln -s "$standin" "$work" ;;
      folder_link_outside) ln -s "$outside/folder" "$work" ;;
      folder_dangling) ln -s "$outside/no-such-folder" "$work" ;;
      folder_link_sibling) ln -s "$sibling" "$work" ;;
    esac
    # The path of a run without elevation refuses the link when it holds the folder; the
    # protected path refuses it before anything is moved (a move would follow it under Wine).
    for setup in "$E2E_SETUP" "$E2E_SETUP_PROTECTED"; do
      run_setup "$setup"
      expect_refused "Kann Ordner C:\\\\users\\\\Public\\\\planted\\\\$E2E_WORK_FOLDER nicht als Arbeitsordner verwenden\\."
      expect_standins_unchanged
      [ ! -e "$outside/no-such-folder" ] || fail "the dangling link's target was created"
      [ "$(ls -A "$sibling")" = keep.txt ] || fail "the folder beside it was written to: $(ls -A "$sibling")"
      [ -z "$(find "$temp" -maxdepth 1 -name '*.old')" ] || fail "something was moved aside: $(ls -A "$temp")"
    done
    note "working folder as a link ($case_name): refused with the box by both paths, exit 1, nothing written"
    ;;

  file_symlinks | file_hardlinks)
    use_temp planted
    mkdir -p "$work"
    for name in "${payload_names[@]}" "$installer"; do
      if [ "$case_name" = file_symlinks ]; then
        ln -s "$outside/$name" "$work/$name"
      else
        ln "$outside/$name" "$work/$name"
      fi
    done
    # A link to a file of the stand-in system32 as well, as an attacker would plant it.
    rm "$work/Quernholt.ex_"
    if [ "$case_name" = file_symlinks ]; then
      ln -s "$standin/version.dll" "$work/Quernholt.ex_"
    else
      ln "$standin/version.dll" "$work/Quernholt.ex_"
    fi
    before=$(standins_state)
    run_setup
    expect_complete_run
    expect_standins_unchanged
    kind=${case_name#file_}
    # The folder made in advance was used (the path of a run without elevation): each link was
    # replaced by a file of its own, and nothing written through it.
    [ ! -e "$work.1.old" ] || fail "the folder made in advance was moved aside"
    note "every name as a ${kind%s}: each replaced by a file of its own, the files behind them untouched"
    ;;

  readonly_installer)
    use_temp planted
    mkdir -p "$work"
    printf 'an older installer\r\n' >"$work/$installer"
    chmod 444 "$work/$installer"
    run_setup
    # On Windows the rename by handle refuses to replace a read-only file: the box "Kann Datei
    # <folder>\Brannock.exe nicht erstellen", exit code 1, nothing started. Wine has no ACLs and
    # renames over the file as Unix does (the folder is writable): the file is replaced and the
    # run completes, which is what is checked here.
    expect_complete_run
    # A file of its own, not the old one written through: that would have kept its mode.
    [ $((0$(stat -c %a "$work/$installer") & 0200)) != 0 ] || fail "$installer is still the read-only file"
    note "read-only $installer: replaced, run completed (Windows refuses it with the box)"
    expect_standins_unchanged
    ;;

  planted_dll)
    # A working folder made in advance with a version.dll in it, which the second stage imports,
    # and Wine told to prefer a DLL found on disk for it, as Windows does for any DLL that is not
    # a KnownDLL. On the protected path (the test build that keeps it under Wine, which runs every
    # program elevated), the folder is moved aside whole and the second stage runs in a new one:
    # the planted DLL is kept, never loaded.
    export BRANNOCK_DLLOVERRIDES="version=n,b"
    use_temp planted
    aside="$work.1.old"
    mkdir -p "$work"
    cp "$E2E_PLANTED_DLL" "$work/version.dll"
    run_setup "$E2E_SETUP_PROTECTED"
    expect_complete_run
    [ ! -e "$work/version.dll" ] || fail "the second stage's folder holds the planted version.dll"
    cmp -s "$E2E_PLANTED_DLL" "$aside/version.dll" || fail "the planted DLL was not kept in $aside"
    marks=$(find "$temp" -name planted-dll-loaded.txt)
    [ -z "$marks" ] || fail "the planted DLL was loaded: $marks"
    # The same second stage started beside that DLL does load it: what kept it out above is the
    # working folder, not Wine.
    control="$E2E_WORK/control"
    rm -rf "$control"
    mkdir -p "$control"
    cp "$E2E_PLANTED_DLL" "$control/version.dll"
    cp "$E2E_STAGE2" "$control/Brannock.exe"
    (cd "$control" && timeout 60 "$E2E_WINE_RUN" Brannock.exe >/dev/null 2>&1) || true
    [ -e "$control/planted-dll-loaded.txt" ] || fail "the control run did not load the planted DLL"
    note "planted version.dll: moved aside with its folder to $(basename "$aside"), not loaded (a control run beside it loads it)"
    ;;

  temp_other_volume)
    # TEMP on a second drive (E:, a folder outside the prefix mapped as a drive of its own: Wine
    # gives each drive letter a volume of its own), with a folder of the user's at the working
    # folder's name. The protected path refuses it with the box before anything is moved or
    # written: only the system folder's volume is one whose owners and DACLs the system itself
    # enforces. The shipped setup, which works there as a run without elevation, completes: the
    # refusal is the protection's, not Wine's.
    drive="$E2E_WORK/drive_e"
    rm -rf "$drive"
    mkdir -p "$drive/temp"
    ln -sfn "$drive" "$BRANNOCK_WINEPREFIX/dosdevices/e:"
    at_exit 'rm -f "$BRANNOCK_WINEPREFIX/dosdevices/e:"'
    for variable in TEMP TMP; do
      timeout 60 "$E2E_WINE_RUN" reg add 'HKCU\Environment' /v "$variable" /t REG_SZ \
        /d 'E:\temp' /f >/dev/null 2>&1 || fail "cannot set $variable (exit code $?)"
    done
    temp="$drive/temp"
    work="$temp/$E2E_WORK_FOLDER"
    mkdir -p "$work"
    cp "$E2E_PLANTED_DLL" "$work/version.dll"
    run_setup "$E2E_SETUP_PROTECTED"
    expect_refused "Kann Ordner E:\\\\temp\\\\$E2E_WORK_FOLDER nicht als Arbeitsordner verwenden\\."
    [ "$(ls -A "$temp")" = "$E2E_WORK_FOLDER" ] || fail "something was moved aside or made: $(ls -A "$temp")"
    [ "$(ls -A "$work")" = version.dll ] || fail "written on the other volume: $(ls -A "$work")"
    rm -rf "$work"
    run_setup
    expect_complete_run
    note "temp folder on drive E: (a volume of its own): the protected path refused it, nothing moved or written; the shipped setup ran there"
    ;;

  race_source_swapped | race_expansion_rewritten | race_temp_retargeted)
    race_case "$case_name"
    ;;

  *)
    fail "unknown case"
    ;;
esac
