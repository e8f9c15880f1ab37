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

expect_payload_rows() {  # expect_payload_rows FIRST LAST: those rows are the payload's files
  local row
  for ((row = $1; row <= $2; row++)); do
    local name=${payload_names[row - 1]}
    expect_same "$E2E_PAYLOAD/$name" "$work/$name" "row $row"
  done
}

expect_stage2_log() {
  local expected
  expected=$(printf 'cwd=%s\r\nargs=\r\n' "$work_win")
  [ "$(cat "$work/stage2.log")" = "$expected" ] ||
    fail "stage2.log reads '$(cat -A "$work/stage2.log")', expected '$(printf '%s' "$expected" | cat -A)'"
}

# The whole job done: the seven files, the expanded installer, the second stage's report.
expect_complete_run() {
  expect_payload_rows 1 7
  local expanded="$E2E_WORK/expanded.exe"
  rm -f "$expanded"
  "$E2E_LZHEXPAND" "$work/${payload_names[installer_row - 1]}" "$expanded" ||
    fail "lzhexpand cannot expand ${payload_names[installer_row - 1]}"
  expect_same "$expanded" "$work/Brannock.exe" "the expanded installer"
  expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the sample second stage"
  wait_for_log
  expect_stage2_log
  local listed expected
  listed=$(cd "$work" && ls -A | LC_ALL=C sort | tr '\n' ' ')
  expected=$(printf '%s\n' "${payload_names[@]}" Brannock.exe stage2.log | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" = "$expected" ] || fail "the working folder holds: $listed"
}

fresh_temp() { rm -rf "$temp_root"; }

# --- failures: what a damaged setup, a full disk or a locked file leave behind -----------------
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
    disk_full_row)
      small_disk 3  # row 1 (two pages) fits, row 2 (two pages) does not
      run_to_box "$E2E_SETUP"
      expect_failure EWriteError "Stream-Write-Fehler ?\."
      expect_payload_rows 1 1
      [ ! -e "$work/${payload_names[1]}" ] || fail "row 2 was written"
      ;;
    disk_full_expansion)
      small_disk 11  # the seven rows (ten pages) fit, the expansion (four pages) does not
      run_to_box "$E2E_SETUP"
      expect_failure EInstallerError "Kann Datei ${work_win//\\/\\\\}\\\\Brannock\.ex_ nicht entpacken\."
      expect_payload_rows 1 7
      ;;
    *) fail "unknown failure case" ;;
  esac
  expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the stale installer"
  note "$name: $(tail -n 1 <<<"$box"), exit 1, the stale installer kept and not started"
}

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
    # The stale copy is neither started nor opened: the expansion went to a fresh name, which is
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
    expect_failure EFCreateError "Kann Datei ${work_win//\\/\\\\}\\\\Brannock\.exe nicht erstellen\."
    expect_same "$E2E_STAGE2" "$work/Brannock.exe" "the old copy in use"
    expect_payload_rows 1 7
    note "installer in use: cannot be replaced, the box, exit 1, the old copy not started"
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

  flipped_row[1-7] | record_damaged | record_size | disk_full_row | disk_full_expansion)
    failure_case "$case_name"
    ;;

  two_copies)
    # A double double-click: the second copy waits for the first, then runs as usual.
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
    [ "$rc1" = 0 ] && [ "$rc2" = 0 ] && [ ${#boxes[@]} = 0 ] ||
      fail "exit codes $rc1 and $rc2, boxes: $(printf '[%s] ' "${boxes[@]}")"
    expect_no_box
    expect_complete_run
    note "two copies at once: both exit 0, the files complete"
    ;;

  cleanup)
    stop_wine
    ;;

  *)
    fail "unknown case"
    ;;
esac
