#!/usr/bin/env bash
# End-to-end checks of the built BrannockSetup.exe under Wine: e2e.sh CASE.
#
# Run by CTest (tests/launcher/CMakeLists.txt passes the paths as E2E_* variables), under an X
# display (cmake/virtual-display). The case "prefix" makes a fresh Wine prefix whose temp folder is
# C:\users\Public\e2e temp\nested: a path with a blank, two levels of which do not exist yet. Every
# other case starts from a working folder of its own making and checks what a user would see:
# the files in the working folder, what the second stage wrote (stage2.log), the exit code and
# the error box.
set -euo pipefail

case_name=${1:?usage: e2e.sh CASE}

# Wine itself is set up only by cmake/wine-run ($E2E_WINE_RUN); it takes the prefix from here.
export BRANNOCK_WINEPREFIX="$E2E_WORK/prefix"

temp_win='C:\users\Public\e2e temp\nested'
work_win="$temp_win\\$E2E_WORK_FOLDER"
temp_root="$BRANNOCK_WINEPREFIX/drive_c/users/Public/e2e temp"
work="$temp_root/nested/$E2E_WORK_FOLDER"
# Under Wine the setup takes the path of a run without elevation: it works in the folder it finds
# there, and moves nothing aside (planted.sh covers the protected path with a test build).

IFS='|' read -r -a payload_names <<<"$E2E_PAYLOAD_NAMES"
installer_row=$E2E_INSTALLER_ROW  # the compressed second stage, which is expanded
missing_row=$E2E_MISSING_ROW      # the row the variant E2E_MISSING lacks
box_title=$E2E_BOX_TITLE

# fail, note, at_exit, stop_wine, start_wine, start_program, finish_program and run_to_box, shared
# with the other Wine script.
source "$(dirname "${BASH_SOURCE[0]}")/wine_script.sh"

# Waits for the second stage's log; fails when it has not appeared after 120 s (a guard against a
# hang: it is there within seconds).
wait_for_log() {
  local i
  for ((i = 0; i < 1200; i++)); do
    if [ -f "$work/stage2.log" ] && [ "$(tail -c 2 "$work/stage2.log" | od -An -c | tr -d ' ')" = '\r\n' ] &&
      [ "$(wc -l <"$work/stage2.log")" -eq 2 ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the second stage wrote no complete stage2.log"
}

# Nothing may start: no stage2.log within 5 s (the sample second stage writes it at once).
expect_nothing_started() {
  sleep 5
  [ ! -e "$work/stage2.log" ] || fail "a second stage was started: $(cat "$work/stage2.log")"
}

expect_no_box() {
  if xdotool search --name "^$box_title\$" >/dev/null 2>&1; then fail "an error box is shown"; fi
}

expect_same() {  # expect_same EXPECTED ACTUAL WHAT
  [ -f "$2" ] || fail "$3: $2 is missing"
  cmp -s "$1" "$2" || fail "$3: $2 differs from $1"
}

# expect_payload_rows FIRST LAST [PAYLOAD]: those rows are the payload's files (the sample's, or
# those in PAYLOAD)
expect_payload_rows() {
  local row payload=${3:-$E2E_PAYLOAD}
  for ((row = $1; row <= $2; row++)); do
    local name=${payload_names[row - 1]}
    expect_same "$payload/$name" "$work/$name" "row $row"
  done
}

expect_stage2_log() {
  local expected
  expected=$(printf 'cwd=%s\r\nargs=\r\n' "$work_win")
  [ "$(cat "$work/stage2.log")" = "$expected" ] ||
    fail "stage2.log reads '$(cat -A "$work/stage2.log")', expected '$(printf '%s' "$expected" | cat -A)'"
}

# The whole job done: the seven files, the expanded installer, the second stage's report. For
# another setup than the sample one: its payload folder (the compressed second stage as the
# setup carries it) and its second stage.
expect_complete_run() {
  local payload=${1:-$E2E_PAYLOAD} stage2=${2:-$E2E_STAGE2}
  expect_payload_rows 1 7 "$payload"
  local expanded="$E2E_WORK/expanded.exe"
  rm -f "$expanded"
  "$E2E_LZHEXPAND" "$work/${payload_names[installer_row - 1]}" "$expanded" ||
    fail "lzhexpand cannot expand ${payload_names[installer_row - 1]}"
  expect_same "$expanded" "$work/Brannock.exe" "the expanded installer"
  expect_same "$stage2" "$work/Brannock.exe" "the second stage"
  wait_for_log
  expect_stage2_log
  local listed expected
  listed=$(cd "$work" && ls -A | LC_ALL=C sort | tr '\n' ' ')
  expected=$(printf '%s\n' "${payload_names[@]}" Brannock.exe stage2.log | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" = "$expected" ] || fail "the working folder holds: $listed"
}

fresh_temp() { rm -rf "$temp_root"; }

# winepath_of PATH: the Unix path as Wine's programs name it (the host's root is drive Z:).
winepath_of() { printf 'Z:%s' "${1//\//\\}"; }

# --- failures: a damaged setup, a full disk, a locked file, another run, no system bcrypt ----
# Each ends with the error box and exit code 1; the files that were there before are as they
# were, nothing is started, and no fresh file is left.


# expect_failure CLASS MESSAGE-PATTERN: the box of that exception, exit 1, nothing started, no
# fresh file left.
expect_failure() {
  [ "$rc" = 1 ] || fail "exit code $rc (box: ${box:-none})"
  [[ "$box" =~ ^Exception\ $1\ im\ Modul\ BrannockSetup\.exe\ bei\ [0-9A-F]{8}\.$'\n'$2$ ]] ||
    fail "the box reads: ${box:-(none)}"
  expect_nothing_started
  [ -z "$(find "$work" -name '~*.tmp' 2>/dev/null)" ] || fail "fresh files left: $(ls -A "$work")"
}

# A stale Brannock.exe in the working folder (it would write stage2.log if started).
plant_stale_installer() {
  mkdir -p "$work"
  cp "$E2E_STAGE2" "$work/Brannock.exe"
}

# variant_with FILE.py-ARGS...: a copy of the setup as $E2E_WORK/variant/BrannockSetup.exe, changed
# by flip_bytes.
variant_dir="$E2E_WORK/variant"
make_variant() {  # make_variant OFFSET-FINDER...: flips one byte where python finds it
  rm -rf "$variant_dir"
  mkdir -p "$variant_dir"
  python3 - "$E2E_SETUP" "$variant_dir/BrannockSetup.exe" "$@" <<'PY' || fail "cannot make the variant"
import sys
source, target, kind, arg = sys.argv[1:5]
data = bytearray(open(source, "rb").read())
if kind == "row":  # a byte in the middle of a payload file's resource
    content = open(arg, "rb").read()
    at = data.find(content)
    assert at >= 0 and data.find(content, at + 1) < 0, "the payload file is not found once"
    at += len(content) // 2
elif kind == "record":  # a byte of the integrity record at the given offset
    at = data.rfind(b"BRIR")  # the record (the stub's code holds the magic too, before it)
    assert at >= 0
    at += int(arg)
data[at] ^= 0x20
open(target, "wb").write(bytes(data))
PY
}

# hold_run_lock mutex|event [NAME]: another program of the user holds the run lock's mutex, or the
# event that marks a second stage's run (or that kind of object at NAME), until release_run_lock
# (or the end of the case).
lock_file="$BRANNOCK_WINEPREFIX/drive_c/users/Public/lock-held"
# The run lock is named after the working folder, in the session's namespace (RunLockName).
run_lock_name="Local\\$E2E_WORK_FOLDER"
hold_run_lock() {
  local name=$run_lock_name
  [ "$1" = mutex ] || name="$name.stage2"
  name=${2:-$name}
  rm -f "$lock_file" "$lock_file.release"
  timeout 180 "$E2E_WINE_RUN" "$E2E_HELPER" lock "$1" "$name" 'C:\users\Public\lock-held' >/dev/null 2>&1 &
  locker=$!
  at_exit release_run_lock
  local i
  for ((i = 0; i < 600; i++)); do [ -e "$lock_file" ] && return 0; sleep 0.1; done
  fail "the helper did not take the $1"
}
release_run_lock() {
  [ -n "${locker:-}" ] || return 0
  touch "$lock_file.release"
  wait "$locker" || true
  locker=""
}

mount_point=""
# small_disk PAGES: the temp folder on a tmpfs of its own with PAGES pages (4 KiB) left free
# after the stale installer; Wine sees it where the temp folder was.
small_disk() {
  fresh_temp
  mount_point="$temp_root/nested"
  mkdir -p "$mount_point"
  mount -t tmpfs -o size=1m tmpfs "$mount_point" || fail "cannot mount a tmpfs (needs root)"
  at_exit 'umount "$mount_point" 2>/dev/null'
  plant_stale_installer
  dd if=/dev/zero of="$mount_point/filler" bs=4096 >/dev/null 2>&1 || true
  truncate -s "-$(($1 * 4096))" "$mount_point/filler"
}

failure_case() {
  local name=$1 row
  case "$name" in
    flipped_row[1-7])
      row=${name#flipped_row}
      fresh_temp
      plant_stale_installer
      make_variant row "$E2E_PAYLOAD/${payload_names[row - 1]}"
      run_to_box "$variant_dir/BrannockSetup.exe"
      expect_failure ESetupDamaged "Das Setup ist beschädigt \(${payload_names[row - 1]//./\\.}\)\. Bitte laden Sie es erneut herunter\."
      [ "$(ls -A "$work")" = Brannock.exe ] || fail "written before the check: $(ls -A "$work")"
      ;;
    record_damaged)  # the version byte
      fresh_temp
      plant_stale_installer
      make_variant record 4
      run_to_box "$variant_dir/BrannockSetup.exe"
      expect_failure ESetupDamaged "Das Setup ist beschädigt \(INTEGRITY\)\. Bitte laden Sie es erneut herunter\."
      [ "$(ls -A "$work")" = Brannock.exe ] || fail "written before the check: $(ls -A "$work")"
      ;;
    record_size)  # the expanded installer's size field
      fresh_temp
      plant_stale_installer
      make_variant record $((8 + 7 * 36))
      run_to_box "$variant_dir/BrannockSetup.exe"
      expect_failure ESetupDamaged "Das Setup ist beschädigt \(Brannock\.exe\)\. Bitte laden Sie es erneut herunter\."
      expect_payload_rows 1 7
      ;;
    record_digest)  # a byte in the middle of the expanded installer's digest
      fresh_temp
      plant_stale_installer
      make_variant record $((8 + 7 * 36 + 4 + 16))
      run_to_box "$variant_dir/BrannockSetup.exe"
      expect_failure ESetupDamaged "Das Setup ist beschädigt \(Brannock\.exe\)\. Bitte laden Sie es erneut herunter\."
      expect_payload_rows 1 7
      ;;
    two_languages_row | two_languages_record)  # the second stage's row, or the record, twice
      fresh_temp
      plant_stale_installer
      if [ "$name" = two_languages_row ]; then
        run_to_box "$E2E_TWO_LANGUAGES_ROW"
        what=${payload_names[installer_row - 1]//./\\.}
      else
        run_to_box "$E2E_TWO_LANGUAGES_RECORD"
        what=INTEGRITY
      fi
      expect_failure ESetupDamaged "Das Setup ist beschädigt \($what\)\. Bitte laden Sie es erneut herunter\."
      [ "$(ls -A "$work")" = Brannock.exe ] || fail "written before the check: $(ls -A "$work")"
      ;;
    disk_full_row)
      small_disk 3  # row 1 (two pages) fits, row 2 (two pages) does not
      run_to_box "$E2E_SETUP"
      expect_failure EWriteError "Stream-Write-Fehler ?\."
      expect_payload_rows 1 1
      [ ! -e "$work/${payload_names[1]}" ] || fail "row 2 was written"
      ;;
    disk_full_expansion)
      # The seven rows fit with one page to spare, the expansion (several pages) does not.
      local pages=0 file size
      for file in "${payload_names[@]}"; do
        size=$(stat -c %s "$E2E_PAYLOAD/$file")
        pages=$((pages + (size + 4095) / 4096))
      done
      small_disk $((pages + 1))
      run_to_box "$E2E_SETUP"
      expect_failure EInstallerError "Kann Datei ${work_win//\\/\\\\}\\\\Brannock\.ex_ nicht entpacken\."
      expect_payload_rows 1 7
      ;;
    lock_held | stage_run_held)  # another run, or its second stage, in progress
      fresh_temp
      plant_stale_installer
      if [ "$name" = lock_held ]; then hold_run_lock mutex; else hold_run_lock event; fi
      run_to_box "$E2E_SETUP"
      # The helper keeps the lock for two minutes: a box before that is the bounded wait's.
      [ -e "$lock_file" ] || fail "the setup ended only once the lock was let go"
      release_run_lock
      expect_failure ESetupRunning "Das Setup wird bereits ausgeführt\."
      [ "$(ls -A "$work")" = Brannock.exe ] || fail "written while another run held the lock: $(ls -A "$work")"
      note "box after $((waited / 10)) s with the lock still held"
      ;;
    no_bcrypt)  # the system's bcrypt.dll cannot be loaded (Wine told to load none)
      fresh_temp
      plant_stale_installer
      export BRANNOCK_DLLOVERRIDES="bcrypt="
      run_to_box "$E2E_SETUP"
      expect_failure ESystemLibraryError "Kann die Systembibliothek bcrypt\.dll nicht laden\."
      [ "$(ls -A "$work")" = Brannock.exe ] || fail "written without a check: $(ls -A "$work")"
      ;;
    *) fail "unknown failure case" ;;
  esac
  expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the stale installer"
  note "$name: $(tail -n 1 <<<"$box"), exit 1, the stale installer kept and not started"
}

# --- Planting a DLL beside a program (the DLL search's cases) --------------------------------------
# plant_beside FOLDER DLL NAME PROGRAM...: a fresh FOLDER (a Downloads folder) with the PROGRAMs,
# the helper and DLL as NAME (a marker-leaving DLL, see tests/launcher/dll_marker.h), and Wine told
# to prefer a NAME found on disk over its own (as Windows does for a DLL that is not a KnownDLL).
# The control: the helper, which looks beside itself first, loads it and it leaves its marker.
# Sets marker (gone again) and loaded (where the helper found the DLL).
plant_beside() {
  local folder=$1 dll=$2 name=$3
  shift 3
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$@" "$E2E_HELPER" "$folder/"
  cp "$dll" "$folder/$name"
  export BRANNOCK_DLLOVERRIDES="${name%.dll}=n,b"
  marker="$folder/$name.loaded"
  loaded=$(timeout 60 "$E2E_WINE_RUN" "$folder/$(basename "$E2E_HELPER")" load "$name" 2>/dev/null | tr -d '\r') ||
    fail "the helper cannot load $name"
  [ -s "$marker" ] || fail "the planted $name ($loaded) left no marker when loaded"
  rm "$marker"
}
# setup_ignores_planted FOLDER DLL NAME SETUP: SETUP run from a fresh FOLDER with DLL planted
# beside it as NAME (plant_beside) completes without loading it.
setup_ignores_planted() {
  local folder=$1 name=$3 setup=$4
  fresh_temp
  plant_beside "$folder" "$2" "$name" "$setup"
  run_to_box "$folder/$(basename "$setup")"
  [ "$rc" = 0 ] && [ -z "$box" ] || fail "exit code $rc, box: ${box:-none}"
  expect_complete_run
  [ ! -e "$marker" ] || fail "the setup loaded the planted $name: $(cat "$marker")"
  note "planted $name (loaded by the helper from $loaded) not loaded by the setup; run complete"
}
# --- end of planting ------------------------------------------------------------------------------

case "$case_name" in
  prefix)
    [ -n "${DISPLAY:-}" ] || fail "needs an X display: run ctest under cmake/virtual-display"
    stop_wine
    rm -rf "$E2E_WORK"
    mkdir -p "$E2E_WORK"
    start_wine || fail "cannot make the Wine prefix $BRANNOCK_WINEPREFIX or start Wine in it"
    for variable in TEMP TMP; do
      "$E2E_WINE_RUN" reg add 'HKCU\Environment' /v "$variable" /t REG_SZ /d "$temp_win" /f >/dev/null 2>&1
    done
    reported=$("$E2E_WINE_RUN" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r\n')
    [ "$reported" = "$temp_win" ] || fail "the prefix's temp folder is '$reported'"
    note "fresh prefix $BRANNOCK_WINEPREFIX, temp folder $temp_win"
    ;;

  first_run)
    fresh_temp
    run_to_box "$E2E_SETUP" "" /S --target "C:\\elsewhere" extra
    [ "$rc" = 0 ] && [ -z "$box" ] || fail "exit code $rc, box: ${box:-none}"
    expect_complete_run
    expect_no_box
    note "folder created with its missing parents, seven files, installer expanded and started"
    ;;

  second_run)
    fresh_temp
    run_to_box "$E2E_SETUP"
    [ "$rc" = 0 ] && [ -z "$box" ] || fail "the first run: exit code $rc, box: ${box:-none}"
    wait_for_log
    # Leave every file different and longer than it should be, then run again.
    for name in "${payload_names[@]}" Brannock.exe stage2.log; do
      head -c 300000 /dev/zero | tr '\0' 'x' >"$work/$name"
    done
    rm "$work/stage2.log"
    run_to_box "$E2E_SETUP"
    [ "$rc" = 0 ] && [ -z "$box" ] || fail "the second run: exit code $rc, box: ${box:-none}"
    expect_complete_run
    note "second run replaced all files and started the installer again"
    ;;

  damaged_installer)
    # No record (a resource script made it), and the second stage is not a compressed file.
    fresh_temp
    plant_stale_installer
    run_to_box "$E2E_DAMAGED"
    expect_failure EInstallerError "Kann Datei ${work_win//\\/\\\\}\\\\Brannock\.ex_ nicht entpacken\."
    # The stale copy is neither started nor replaced: the expansion went to a fresh name, which is
    # gone again.
    expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the stale copy"
    listed=$(cd "$work" && ls -A | LC_ALL=C sort | tr '\n' ' ')
    expected=$(printf '%s\n' "${payload_names[@]}" Brannock.exe | LC_ALL=C sort | tr '\n' ' ')
    [ "$listed" = "$expected" ] || fail "the working folder holds: $listed"
    expect_payload_rows 1 $((installer_row - 1))
    expect_same "$E2E_DAMAGED_INSTALLER" "$work/${payload_names[installer_row - 1]}" "row $installer_row (damaged)"
    expect_payload_rows $((installer_row + 1)) ${#payload_names[@]}
    note "damaged row $installer_row: the box, exit 1, the stale installer not started"
    ;;

  stale_in_use)
    # An older Brannock.exe that cannot be replaced because it is in use: the expansion fails,
    # and that old copy must not be started in place of the new one.
    fresh_temp
    mkdir -p "$work"
    cp "$E2E_STAGE2" "$work/Brannock.exe"
    "$E2E_WINE_RUN" "$E2E_HELPER" hold "$work_win\\Brannock.exe" >/dev/null 2>&1 &
    holder=$!
    release() {
      touch "$work/Brannock.exe.release"
      wait "$holder" || true
    }
    at_exit release
    for ((i = 0; i < 1200; i++)); do
      [ -e "$work/Brannock.exe.held" ] || kill -0 "$holder" 2>/dev/null || break
      [ -e "$work/Brannock.exe.held" ] && break
      sleep 0.1
    done
    [ -e "$work/Brannock.exe.held" ] || fail "the helper did not take hold of Brannock.exe"
    # While held, the old copy can still be started: so not starting it is the launcher's doing.
    (cd "$work" && timeout 200 "$E2E_WINE_RUN" Brannock.exe >/dev/null 2>&1) || fail "the held copy cannot be started"
    wait_for_log
    rm "$work/stage2.log"
    run_to_box "$E2E_SETUP"
    # The expansion cannot be moved onto the copy in use (as on Windows): the box, exit code 1,
    # the old copy kept and not started, the expansion's fresh file gone again.
    expect_failure EFCreateError "Kann Datei ${work_win//\\/\\\\}\\\\Brannock\.exe nicht erstellen\."
    expect_payload_rows 1 7
    expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the old copy in use"
    note "installer in use: not replaced, the box, exit 1, the old copy not started"
    ;;

  missing_resource)
    fresh_temp
    timeout 200 "$E2E_WINE_RUN" "$E2E_MISSING" >/dev/null 2>&1 &
    setup=$!
    started+=("$setup")
    box=$(timeout 120 xdotool search --sync --onlyvisible --name "^$box_title\$" | head -n 1) ||
      fail "no window titled $box_title appeared"
    text=$("$E2E_WINE_RUN" "$E2E_HELPER" boxtext "$box_title" 2>/dev/null) || fail "cannot read the box's text"
    import -window root "$E2E_SCREENSHOT" 2>/dev/null || note "no screenshot taken"
    [[ "$text" =~ ^Exception\ EResNotFound\ im\ Modul\ BrannockSetup\.exe\ bei\ [0-9A-F]{8}\.$'\n'Ressource\ $E2E_MISSING_RESOURCE\ nicht\ gefunden\.$ ]] ||
      fail "the box reads: $text"
    kill -0 "$setup" 2>/dev/null || fail "the setup program ended before the box was closed"
    timeout 10 xdotool windowfocus --sync "$box" key Return || fail "cannot press Return in the box"
    rc=0
    wait "$setup" || rc=$?
    [ "$rc" = 1 ] || fail "exit code $rc after the box was closed"
    expect_no_box
    expect_payload_rows 1 $((missing_row - 1))
    for name in "${payload_names[@]:missing_row - 1}" Brannock.exe; do
      [ ! -e "$work/$name" ] || fail "$name was written after the failing row"
    done
    expect_nothing_started
    note "box shown ($(head -n 1 <<<"$text")), closed with Return, exit 1; screenshot $E2E_SCREENSHOT"
    ;;

  flipped_row[1-7] | record_damaged | record_size | record_digest | two_languages_row | two_languages_record | \
    disk_full_row | disk_full_expansion | lock_held | stage_run_held | no_bcrypt)
    failure_case "$case_name"
    ;;

  two_copies)
    # A double double-click: the copy that gets the run lock runs; the other waits a few seconds
    # for it and for the second stage it started, then either runs as usual (both ended in time)
    # or ends with the box "Das Setup wird bereits ausgeführt." and exit code 1. Which of the two
    # depends on how fast this machine is; the files are complete either way.
    fresh_temp
    boxes=()
    start_program "$E2E_SETUP"
    first=$program
    start_program "$E2E_SETUP"
    second=$program
    finish_program "$first"
    rc1=$rc
    finish_program "$second"
    rc2=$rc
    codes=$(printf '%s\n' "$rc1" "$rc2" | sort | tr '\n' ' ')
    box=$(printf '%s\n' "${boxes[@]}")
    [ ${#boxes[@]} -gt 0 ] || box=""
    if [ "$codes" = "0 0 " ]; then
      [ -z "$box" ] || fail "both exit 0, but a box was shown: $box"
      outcome="both ran"
    elif [ "$codes" = "0 1 " ]; then
      [[ "$box" =~ ^Exception\ ESetupRunning\ im\ Modul\ BrannockSetup\.exe\ bei\ [0-9A-F]{8}\.$'\n'Das\ Setup\ wird\ bereits\ ausgeführt\.$ ]] ||
        fail "the second copy's box reads: ${box:-(none)}"
      outcome="one ran, the other ended with the box"
    else
      fail "exit codes $rc1 and $rc2 (boxes: ${box:-none})"
    fi
    expect_no_box
    expect_complete_run
    note "two copies at once: $outcome, the files complete"
    ;;

  planted_bcrypt)
    # A bcrypt.dll beside the setup, as in a Downloads folder.
    setup_ignores_planted "$E2E_WORK/downloads" "$E2E_PROXY_BCRYPT" bcrypt.dll "$E2E_SETUP"
    ;;

  # --- the working folder held while the second stage runs; the run lock's name taken ----------
  stage_holds_folder)
    # The second stage keeps running (the sample waits while the hold file exists) and has left
    # the working folder for the drive's root: only the handle the setup put into it holds the
    # folder. A Win32 process of the user cannot rename the folder then, and can once the second
    # stage has ended.
    fresh_temp
    hold_file="$BRANNOCK_WINEPREFIX/drive_c/users/Public/stage2-hold"
    touch "$hold_file"
    at_exit 'rm -f "$hold_file"'
    export BRANNOCK_STAGE2_HOLD='C:\users\Public\stage2-hold'
    run_to_box "$E2E_SETUP"
    [ "$rc" = 0 ] && [ -z "$box" ] || fail "exit code $rc, box: ${box:-none}"
    wait_for_log
    expect_stage2_log
    renamed=$(timeout 120 "$E2E_WINE_RUN" "$E2E_HELPER" rename "$work_win" "$work_win.moved" 0 2>/dev/null | tr -d '\r') || true
    [[ "$renamed" == refused* ]] || fail "the working folder could be renamed while the second stage ran: ${renamed:-no answer}"
    refused=$renamed
    [ -d "$work" ] && [ ! -e "$work.moved" ] || fail "the working folder is not where it was"
    rm -f "$hold_file"
    # The second stage ends within a few seconds of that: then the rename goes through.
    renamed=$(timeout 120 "$E2E_WINE_RUN" "$E2E_HELPER" rename "$work_win" "$work_win.moved" 60 2>/dev/null | tr -d '\r') || true
    [ "$renamed" = renamed ] || fail "the working folder could not be renamed after the second stage ended: ${renamed:-no answer}"
    note "rename of the working folder while the second stage ran: $refused; after it ended: renamed"
    ;;

  stage_cleans_up)
    # A second stage that removes its working folder once it has ended, the way the author's
    # guide shows: the setup ends with 0, the second stage starts a cmd.exe outside the folder
    # that inherits none of its handles, and the folder is gone soon after the second stage
    # ended (while it runs, the handle the setup put into it holds the folder); nothing else is
    # left in the temp folder.
    fresh_temp
    cleanup_note="$BRANNOCK_WINEPREFIX/drive_c/users/Public/stage2-cleanup.log"
    rm -f "$cleanup_note"
    at_exit 'rm -f "$cleanup_note"'
    export BRANNOCK_STAGE2_CLEANUP='C:\users\Public\stage2-cleanup.log'
    run_to_box "$E2E_SETUP"
    [ "$rc" = 0 ] && [ -z "$box" ] || fail "exit code $rc, box: ${box:-none}"
    for ((i = 0; i < 1200; i++)); do
      [ -s "$cleanup_note" ] && break
      sleep 0.1
    done
    [ "$(tr -d '\r' <"$cleanup_note" 2>/dev/null)" = "clean-up started" ] ||
      fail "the second stage did not start its clean-up: $(cat "$cleanup_note" 2>/dev/null || echo 'no note')"
    for ((i = 0; i < 1200; i++)); do
      [ -e "$work" ] || break
      sleep 0.1
    done
    [ ! -e "$work" ] || fail "the working folder is still there 120 s after the run: $(ls -A "$work")"
    left=$(ls -A "$temp_root/nested")
    [ -z "$left" ] || fail "the temp folder holds: $left"
    note "the second stage started its clean-up; the working folder was gone $((i / 10)) s after the note"
    ;;

  lock_name_squatted)
    # An event of another program at the run lock's name: no mutex can be made there. The run
    # ends with the box after its wait, as for a lock in use, and writes nothing.
    fresh_temp
    plant_stale_installer
    hold_run_lock event "$run_lock_name"
    run_to_box "$E2E_SETUP"
    [ -e "$lock_file" ] || fail "the setup ended only once the event was let go"
    release_run_lock
    expect_failure ESetupRunning "Das Setup wird bereits ausgeführt\."
    [ "$(ls -A "$work")" = Brannock.exe ] || fail "written while the lock's name was taken: $(ls -A "$work")"
    expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the stale installer"
    note "event at the lock's name: box after $((waited / 10)) s, exit 1, nothing written"
    ;;

  # --- The DLL search where SetDefaultDllDirectories is missing, and mksetup.exe's ---------------
  no_default_dll_directories)
    # A setup whose stub runs as on a Windows without SetDefaultDllDirectories (a test build; see
    # tests/launcher/CMakeLists.txt) with a uxtheme.dll beside it. The theme DLL is loaded by name
    # when the first window is made, after the start-up: only the preloading from the system
    # folder keeps the planted one out.
    setup_ignores_planted "$E2E_WORK/downloads-no-default-dll-directories" "$E2E_PLANTED_THEME" \
      uxtheme.dll "$E2E_SETUP_NO_DEFAULT_DLL_DIRECTORIES"
    ;;

  mksetup_planted_bcrypt)
    # mksetup.exe in a folder with a bcrypt.dll beside it (a kit unpacked into Downloads): it hashes
    # with bcrypt, which it must take from the system folder. (That its start-up hardens the DLL
    # search, which covers what system DLLs load late, is tool_main_tests' case.)
    downloads="$E2E_WORK/downloads-mksetup"
    plant_beside "$downloads" "$E2E_PROXY_BCRYPT" bcrypt.dll "$E2E_MKSETUP" "$E2E_SETUP"
    # -t checks every row against the record: SHA-256 through bcrypt.
    tested=0
    output=$(timeout 300 "$E2E_WINE_RUN" "$downloads/$(basename "$E2E_MKSETUP")" -t \
      "$downloads/$(basename "$E2E_SETUP")" 2>&1) || tested=$?
    [ "$tested" = 0 ] || fail "mksetup.exe -t ended with $tested: $output"
    [ ! -e "$marker" ] || fail "mksetup.exe loaded the planted bcrypt.dll: $(cat "$marker")"
    note "planted bcrypt.dll (loaded by the helper from $loaded) not loaded by mksetup.exe -t; it passed"
    ;;
  # --- end of the DLL search's cases -------------------------------------------------------------

  # --- repeated runs: nothing piles up under Wine -----------------------------------------------
  repeated_runs)
    # A user who runs the setup again and again in one prefix (Wine gives every program an
    # elevated token): every run completes in the same folder, and nothing is moved aside or left
    # behind, past the eighth run as well (the number of moved-aside names).
    fresh_temp
    runs=11
    for ((run = 1; run <= runs; run++)); do
      rm -f "$work/stage2.log"
      run_to_box "$E2E_SETUP"
      [ "$rc" = 0 ] && [ -z "$box" ] || fail "run $run of $runs: exit code $rc, box: ${box:-none}"
      expect_complete_run
      beside=$(cd "$temp_root/nested" && ls -A | tr '\n' ' ')
      [ "$beside" = "$E2E_WORK_FOLDER " ] || fail "run $run of $runs: the temp folder holds $beside"
    done
    note "$runs runs in one prefix: each completed in the same folder, nothing moved aside or left behind"
    ;;

  # --- a run that nobody can see -------------------------------------------------------------------
  invisible_station)
    # Started as a service or a deployment tool starts it: on a window station of its own, which
    # is not visible, so nobody could see or close a box there. The damaged setup ends within the
    # helper's wait with exit code 1, its text in the debugger output and no box anywhere; the
    # sample setup, the control, runs to its end there as anywhere.
    fresh_temp
    plant_stale_installer
    messages="$E2E_WORK/station.messages"
    outcome=$(WINEDEBUG=-all,err+all,warn+debugstr,trace+debugstr timeout 200 "$E2E_WINE_RUN" \
      "$E2E_HELPER" station 60 "$(winepath_of "$E2E_DAMAGED")" 2>"$messages" | tr -d '\r') ||
      fail "the probe: ${outcome:-no answer}; $(grep -v '^e2e_helper: station' "$messages" | head -c 2000)"
    [ "$outcome" = "exit 1" ] || fail "the damaged setup on a window station of its own: $outcome"
    expect_no_box
    grep -q 'nicht entpacken' "$messages" ||
      fail "the error's text is not in the debugger output: $(head -c 2000 "$messages")"
    expect_nothing_started
    expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the stale installer"
    fresh_temp
    outcome=$(timeout 200 "$E2E_WINE_RUN" "$E2E_HELPER" station 120 "$(winepath_of "$E2E_SETUP")" 2>/dev/null |
      tr -d '\r') || fail "the probe with the sample setup: ${outcome:-no answer}"
    [ "$outcome" = "exit 0" ] || fail "the sample setup on a window station of its own: $outcome"
    expect_complete_run
    note "on a window station of its own: the damaged setup ended with exit 1, no box, its text in the debugger output; the sample setup ran to its end"
    ;;

  # --- the progress on the taskbar button ------------------------------------------------------
  taskbar_progress)
    # A setup with a large second stage (the sample one with 16 MiB of program-like bytes
    # appended, as a large installer carries data after its code), made here with the host's
    # mksetup: its run takes well over a second, so its progress comes on. Wine's taskbar shows
    # no progress (its ITaskbarList3 calls only report themselves as stubs), so the proof that
    # the progress reached the taskbar is Wine's note of SetProgressState with flags 2
    # (TBPF_NORMAL); the figures are the unit tests'. The run completes as any other: every row
    # written, the large second stage expanded, checked and started.
    fresh_temp
    large="$E2E_WORK/large"
    rm -rf "$large"
    mkdir -p "$large/payload" "$large/rows"
    for ((row = 1; row <= 7; row++)); do
      [ "$row" = "$installer_row" ] || cp "$E2E_PAYLOAD/${payload_names[row - 1]}" "$large/payload/"
    done
    {
      cat "$E2E_STAGE2"
      find /usr/lib -type f -name '*.so*' -size +100k 2>/dev/null | sort | xargs cat 2>/dev/null |
        head -c $((16 * 1024 * 1024)) || true  # head ends the pipe early on purpose
    } >"$large/payload/$E2E_INSTALLER"
    "$E2E_HOST_MKSETUP" --stub "$E2E_STUB" "$large/payload" "$large/BrannockSetup.exe" >/dev/null ||
      fail "mksetup cannot build the large setup"
    # The rows as the setup carries them, for the comparison: the compressed second stage too.
    "$E2E_HOST_MKSETUP" -e -d "$large/rows" "$large/BrannockSetup.exe" >/dev/null ||
      fail "mksetup cannot extract the large setup"
    E2E_WINEDEBUG=-all,err+all,fixme+explorerframe run_to_box "$large/BrannockSetup.exe" "$large/messages"
    [ "$rc" = 0 ] && [ -z "$box" ] || fail "exit code $rc, box: ${box:-none}"
    expect_complete_run "$large/rows" "$large/payload/$E2E_INSTALLER"
    grep -q 'taskbar_list_SetProgressState.*flags 2' "$large/messages" ||
      fail "no progress reached the taskbar: $(grep -c . "$large/messages") lines of Wine's messages"
    note "a $(($(stat -c %s "$large/payload/$E2E_INSTALLER") / 1024)) KiB second stage: progress on its button, the run complete"
    ;;

  cleanup)
    stop_wine
    ;;

  *)
    fail "unknown case"
    ;;
esac
