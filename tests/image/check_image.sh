#!/usr/bin/env bash
# Checks that a built driver image is what firmware can load: PE32+, x86-64, subsystem 11
# (EFI boot-service driver), no import table, base relocations present.
set -euo pipefail
objdump=$1
image=$2
headers=$("$objdump" -p "$image")
fail() { echo "FAIL: $image: $*"; exit 1; }
grep -q 'file format coff-x86-64' <<<"$headers" || fail "not an x86-64 COFF image"
grep -Eq '^Magic +020b' <<<"$headers" || fail "not PE32+"
grep -Eq '^Subsystem +0000000b' <<<"$headers" || fail "subsystem is not EFI boot-service driver (11)"
grep -Eq '^Entry 1 0+ 0+ Import Directory' <<<"$headers" || fail "has an import directory"
grep -Eq '^Entry c 0+ 0+ Import Address Table' <<<"$headers" || fail "has an import address table"
grep -Eq '^Entry 5 0+ 0+ Base Relocation' <<<"$headers" && fail "no base relocation directory"
echo "OK: $image"
