#!/usr/bin/env bash
# Runs a fuzz target (or every one, with "all"): its seed corpus and the corpus earlier campaigns
# grew, then new inputs for SECONDS seconds. Builds the fuzz preset first (clang, ASan, UBSan).
#
#   bash scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#
# TARGET: image_digest, pre_dxe_log, acpi_table, device_path, tpm_response, format_text,
# sio_table, firmware_volume, tcg2_variables, board_variables, hob_list, device_info, or all.
# The grown corpus stays in BUILD/corpus/TARGET for the next campaign; an input that crashes
# lands in BUILD/crashes/TARGET and the script fails. BUILD is build/fuzz, or $FUZZ_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(image_digest pre_dxe_log acpi_table device_path tpm_response format_text sio_table firmware_volume
  tcg2_variables board_variables hob_list device_info)
if [[ $# -lt 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET|all SECONDS [libFuzzer options...]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [[ $target != all && ! " ${targets[*]} " =~ " $target " ]]; then
  echo "unknown target $target; one of: ${targets[*]} all" >&2
  exit 2
fi

build=${FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers

run() {
  local name=$1 corpus=$build/corpus/$1 crashes=$build/crashes/$1 log=$build/logs/$1.log
  shift
  local options=()
  # Inputs as large as the driver takes: a pre-DXE log fills a HOB, a DSDT up to 64 KiB, images
  # of several MiB.
  case $name in
    pre_dxe_log | acpi_table) options+=(-max_len=65600) ;;
    image_digest) options+=(-max_len=8388608) ;;
    # Every variable at its largest size with contents of its own: "db" alone takes 8 KiB.
    tcg2_variables) options+=(-max_len=12288) ;;
  esac
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  echo "== ${name}_fuzzer: seed corpus, then ${seconds} s (log: $log)"
  if "$build/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${options[@]}" "$@" "$corpus" "$build/tests/fuzz/seeds/${name}_fuzzer" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec)' "$log"
  else
    tail -n 60 "$log"
    echo "${name}_fuzzer failed; the input is in $crashes" >&2
    return 1
  fi
}

if [[ $target == all ]]; then
  for t in "${targets[@]}"; do run "$t" "$@"; done
else
  run "$target" "$@"
fi
