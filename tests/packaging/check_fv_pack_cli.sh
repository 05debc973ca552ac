#!/usr/bin/env bash
# fv-pack run as the build and an integrator run it: what each unusable input or output makes it
# say, its exit status, and that it leaves no output behind then.
# usage: check_fv_pack_cli.sh FV_PACK BUILD_DIR
set -euo pipefail
fvpack=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

printf 'not an image, only text %.0s' {1..8} >"$work/text.efi"
# status|message part|arguments (tab-separated), with @ for the work directory and % for the build
cases="2	no PE32+ driver image: no MZ signature	ffs tcg2-driver @/text.efi @/out
2	no FFS file: its header gives	volume 0x20000 @/out %/tcg2-driver.efi
2	the volume of 4096 bytes is too small: %/board-config-driver.ffs would end at	volume 0x1000 @/out %/board-config-driver.ffs
2	a second file named 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE	volume 0x20000 @/out %/tcg2-driver.ffs %/tcg2-driver.ffs
2	the size must be a positive multiple of 4096	volume 0x20001 @/out %/tcg2-driver.ffs
2	'128k' is no volume size	volume 128k @/out %/tcg2-driver.ffs
2	cannot read @/missing.efi	ffs tcg2-driver @/missing.efi @/out
2	unknown driver 'tcg2'; the drivers are tcg2-driver, board-config-driver	ffs tcg2 %/tcg2-driver.efi @/out
2	wrong number of arguments for ffs	ffs tcg2-driver %/tcg2-driver.efi
2	unknown command 'pack'	pack
1	cannot write @/no-such-dir/out	ffs tcg2-driver %/tcg2-driver.efi @/no-such-dir/out"

while IFS=$'\t' read -r status message arguments; do
  message=${message//@/$work}
  message=${message//%/$build}
  arguments=${arguments//@/$work}
  arguments=${arguments//%/$build}
  rm -f "$work/out"
  set +e
  # shellcheck disable=SC2086  # the arguments are words
  output=$("$fvpack" $arguments 2>&1)
  got=$?
  set -e
  if [ "$got" -ne "$status" ] || [[ "$output" != "fv-pack: "*"$message"* ]] || [ -e "$work/out" ]; then
    echo "FAIL: fv-pack $arguments: status $got (expected $status), said: $output"
    failures=$((failures + 1))
  fi
done <<<"$cases"

# The packages come out the same from the same inputs.
"$fvpack" ffs tcg2-driver "$build/tcg2-driver.efi" "$work/again.ffs"
cmp -s "$work/again.ffs" "$build/tcg2-driver.ffs" || { echo "FAIL: tcg2-driver.ffs differs when made again"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "fv-pack: every unusable input refused with its reason and status"
