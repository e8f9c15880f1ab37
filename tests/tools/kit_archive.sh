#!/usr/bin/env bash
# The kit's archive (scripts/kit --pack): the same bytes from the same files, whatever their
# times, the order they were made in, a group-writable mode or the umask; inside, one folder named
# after the archive, the files owned by 0:0 with the commit's time, the run bits kept.
#   kit_archive.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
fail() { echo "kit_archive: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
export SOURCE_DATE_EPOCH=1700000000

# make FOLDER ORDER...: the same three files, made in the order given, with their own times.
make_kit() {
  local folder=$1 name
  shift
  mkdir -p "$folder"
  for name in "$@"; do
    case $name in
      mksetup) printf 'a program\n' >"$folder/mksetup"; chmod 0755 "$folder/mksetup" ;;
      guide) printf '# guide\n' >"$folder/authoring.md"; chmod 0644 "$folder/authoring.md" ;;
      stub) printf 'MZ stub' >"$folder/BrannockStub.exe"; chmod 0644 "$folder/BrannockStub.exe" ;;
    esac
    sleep 1.1  # each file a time of its own
  done
}
make_kit "$work/one" mksetup guide stub
(umask 002 && make_kit "$work/two" stub guide mksetup && chmod g+w "$work/two/authoring.md")
touch -d '2001-02-03 04:05:06' "$work/two/mksetup"
mkdir -p "$work/a" "$work/b"
bash "$source_dir/scripts/kit" --pack "$work/one" "$work/a/brannock-kit-1.0.0-test.tar.gz"
bash "$source_dir/scripts/kit" --pack "$work/two" "$work/b/brannock-kit-1.0.0-test.tar.gz"
cmp "$work/a/brannock-kit-1.0.0-test.tar.gz" "$work/b/brannock-kit-1.0.0-test.tar.gz" ||
  fail "two packings of the same files differ"

listing=$(TZ=UTC0 tar --list --verbose --numeric-owner --full-time -f "$work/a/brannock-kit-1.0.0-test.tar.gz" |
  awk '{ print $1, $2, $4, $5, $6 }')
expected="drwxr-xr-x 0/0 2023-11-14 22:13:20 brannock-kit-1.0.0-test/
-rw-r--r-- 0/0 2023-11-14 22:13:20 brannock-kit-1.0.0-test/BrannockStub.exe
-rw-r--r-- 0/0 2023-11-14 22:13:20 brannock-kit-1.0.0-test/authoring.md
-rwxr-xr-x 0/0 2023-11-14 22:13:20 brannock-kit-1.0.0-test/mksetup"
[ "$(TZ=UTC0 tar --list --verbose --numeric-owner --full-time -f "$work/a/brannock-kit-1.0.0-test.tar.gz" |
  awk '{ print $1, $2, $4, $5, $6 }')" = "$expected" ] ||
  fail "the archive holds: $listing"
mkdir "$work/unpacked"
tar -xzf "$work/a/brannock-kit-1.0.0-test.tar.gz" -C "$work/unpacked"
cmp "$work/one/mksetup" "$work/unpacked/brannock-kit-1.0.0-test/mksetup" || fail "mksetup unpacked differs"
echo "kit_archive: two packings alike ($(stat -c %s "$work/a/brannock-kit-1.0.0-test.tar.gz") bytes), owners, times and run bits as expected"
