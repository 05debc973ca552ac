#!/usr/bin/env bash
# UEFIExtract, a reader of firmware images of its own, on what the build packs: drivers.fv and
# the two FFS files in it, then a volume where an image that runs in place needs a pad file and
# an aligned PE32 section. It must read them without a warning and find the volume, files,
# sections, checksums and dependency expressions we wrote.
# usage: check_uefiextract.sh UEFIEXTRACT FV_PACK BUILD_DIR IN_PLACE_IMAGE
set -euo pipefail
uefiextract=$1 fvpack=$2 build=$3 in_place=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# UEFIExtract takes every input for a whole flash image, and a flash image holds a volume top
# file at its end; ours is a volume for the start of a ROM, so this message is the only one
# allowed.
no_top_file="parse: not a single Volume Top File is found, the image may be corrupted"

# extract FILE: UEFIExtract's report and dump of FILE in the work directory; fails on any message
# but the one above.
extract() {
  local name
  name=$(basename "$1")
  cp "$1" "$work/$name"
  (cd "$work" && "$uefiextract" "$name" all) >"$work/$name.messages" 2>&1
  if grep -v -x -F "$no_top_file" "$work/$name.messages"; then fail "UEFIExtract warns on $name"; fi
}

# rows FILE: the report's rows as TYPE|SUBTYPE|NAME, the tree marks and padding taken off.
rows() {
  tail -n +2 "$work/$1.report.txt" | awk -F'|' '{
    for (i = 1; i <= NF; i++) { gsub(/^ *-* *| *$/, "", $i) }
    name = $6; if (NF > 6) name = name "|" $7
    print $1 "|" $2 "|" name }'
}

# expect_lines FILE LINE...: every LINE is a whole line of FILE.
expect_lines() {
  local file=$1 line
  shift
  for line in "$@"; do
    grep -q -x -F -- "$line" "$file" || fail "${file#"$work"/}: no line '$line'"
  done
}

volume_guid=8C8CE578-8A3D-4F1C-9935-896185C32DD3
variable_arch=1E5668E2-8481-11D4-BCF1-0080C73C8881
variable_write_arch=6441F818-6362-4E44-B570-7DBA31DD2453
declare -A file_guid=([tcg2-driver]=872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE [board-config-driver]=5D6140C0-50BF-4518-8C97-C4E330C8E4C4)
declare -A ui_name=([tcg2-driver]=Tcg2Driver [board-config-driver]=BoardConfigDriver)
declare -A waits_for=([tcg2-driver]=BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7 [board-config-driver]=4FC0733F-6FD2-491B-A890-5374521BF48F)

# --- drivers.fv: the volume, its two driver files and free space to the end.
extract "$build/drivers.fv"
expected_rows="Image|UEFI|UEFI image
Volume|FFSv2|$volume_guid"
for driver in tcg2-driver board-config-driver; do
  expected_rows+="
File|DXE driver|${file_guid[$driver]}|${ui_name[$driver]}
Section|DXE dependency|DXE dependency section
Section|PE32 image|PE32 image section
Section|UI|UI section
Section|Version|Version section"
done
expected_rows+="
Free space||Volume free space"
if [ "$(rows drivers.fv)" != "$expected_rows" ]; then
  fail "drivers.fv: the report's rows differ"
  diff <(echo "$expected_rows") <(rows drivers.fv) || true
fi

volume="$work/drivers.fv.dump/0 $volume_guid"
expect_lines "$volume/info.txt" "Signature: _FVH" "FileSystem GUID: $volume_guid" "Full size: 20000h (131072)" \
  "Header size: 48h (72)" "Revision: 2" "Erase polarity: 1"
grep -q -x "Checksum: [0-9A-F]*h, valid" "$volume/info.txt" || fail "drivers.fv: the volume header checksum is not valid"

index=0
for driver in tcg2-driver board-config-driver; do
  file="$volume/$index ${ui_name[$driver]}"
  index=$((index + 1))
  expect_lines "$file/info.txt" "File GUID: ${file_guid[$driver]}" "Type: 07h" "Subtype: DXE driver" \
    "Attributes: 40h" "State: F8h"
  grep -q -x "Header checksum: [0-9A-F]*h, valid" "$file/info.txt" || fail "$driver: header checksum not valid"
  grep -q -x "Data checksum: [0-9A-F]*h, valid" "$file/info.txt" || fail "$driver: data checksum not valid"
  # The file in the volume is the .ffs file byte for byte, and its PE32 section the image.
  cmp -s <(cat "$file/header.bin" "$file/body.bin") "$build/$driver.ffs" || fail "$driver.ffs differs from the file in drivers.fv"
  cmp -s "$file/1 PE32 image section/body.bin" "$build/$driver.efi" || fail "$driver: the PE32 section is not the image"

  depex="$file/0 DXE dependency section/info.txt"
  parsed=$(sed -n '/^Parsed expression:$/,$p' "$depex" | sed '/^$/d')
  expected="Parsed expression:
PUSH $variable_arch
PUSH $variable_write_arch
AND
PUSH ${waits_for[$driver]}
AND
END"
  [ "$parsed" = "$expected" ] || fail "$driver: dependency expression read as: $parsed"
  expect_lines "$file/1 PE32 image section/info.txt" "Machine type: x86-64" "Optional header signature: 020Bh" "Subsystem: 000Bh"
  expect_lines "$file/2 UI section/info.txt" "Text: ${ui_name[$driver]}"
  expect_lines "$file/3 Version section/info.txt" "Build number: 1" "Version string: 1.0"
done

# --- An image that runs in place after tcg2-driver: its data lands on 4 KiB through the file's
# alignment attribute (4 KiB: 28h), a pad file before the file and a RAW section before PE32.
mkdir "$work/made"
"$fvpack" ffs board-config-driver "$in_place" "$work/made/in-place.ffs"
"$fvpack" volume 0x20000 "$work/made/aligned.fv" "$build/tcg2-driver.ffs" "$work/made/in-place.ffs"
extract "$work/made/aligned.fv"
expected_rows="Image|UEFI|UEFI image
Volume|FFSv2|$volume_guid
File|DXE driver|${file_guid[tcg2-driver]}|Tcg2Driver
Section|DXE dependency|DXE dependency section
Section|PE32 image|PE32 image section
Section|UI|UI section
Section|Version|Version section
File|Pad|Padding file
File|DXE driver|${file_guid[board-config-driver]}|BoardConfigDriver
Section|DXE dependency|DXE dependency section
Section|Raw|Raw section
Section|PE32 image|PE32 image section
Section|UI|UI section
Section|Version|Version section
Free space||Volume free space"
if [ "$(rows aligned.fv)" != "$expected_rows" ]; then
  fail "aligned.fv: the report's rows differ"
  diff <(echo "$expected_rows") <(rows aligned.fv) || true
fi
pe_base=$(awk -F'|' '$2 ~ /PE32 image/ { b = $3 } END { gsub(/ /, "", b); print b }' "$work/aligned.fv.report.txt")
(((0x$pe_base + 4) % 0x1000 == 0)) || fail "aligned.fv: the in-place image's PE32 data is at 0x$pe_base + 4"
aligned="$work/aligned.fv.dump/0 $volume_guid/2 BoardConfigDriver/info.txt"
expect_lines "$aligned" "Attributes: 68h"
grep -q -x "Data checksum: [0-9A-F]*h, valid" "$aligned" || fail "aligned.fv: data checksum not valid"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "UEFIExtract reads drivers.fv, tcg2-driver.ffs, board-config-driver.ffs and an aligned volume as written"
