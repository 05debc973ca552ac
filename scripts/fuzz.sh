#!/usr/bin/env bash
# Runs a fuzz target (or every one, with "all"): its seed corpus and the corpus earlier campaigns
# grew, then new inputs for SECONDS seconds. Builds the fuzz preset first (clang, ASan, UBSan).
#
#   bash scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   bash scripts/fuzz.sh --keep TARGET
#
# TARGET: image_digest, pre_dxe_log, acpi_table, device_path, tpm_response, format_text,
# sio_table, firmware_volume, tcg2_variables, board_variables, hob_list, device_info, or all.
# A run starts from the seeds, the corpus kept in the repository (tests/fuzz/corpus/TARGET) and
# the one grown in this build (BUILD/corpus/TARGET, where new inputs go); an input that crashes
# lands in BUILD/crashes/TARGET and the script fails. BUILD is build/fuzz, or $FUZZ_BUILD_DIR.
# --keep minimises the repository's corpus and the grown one together (libFuzzer's merge: the
# smallest set of inputs with the same coverage) into the repository's, to be committed.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(image_digest pre_dxe_log acpi_table device_path tpm_response format_text sio_table firmware_volume
  tcg2_variables board_variables hob_list device_info)
keep=0
if [[ ${1:-} == --keep ]]; then
  keep=1
  shift
  set -- "${1:-}" 0
fi
if [[ $# -lt 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET|all SECONDS [libFuzzer options...]" >&2
  echo "       $0 --keep TARGET|all" >&2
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

# Replaces the repository's corpus of a target by the minimised union of it and the grown one.
keep() {
  local name=$1 kept=tests/fuzz/corpus/$1 merged
  merged=$(mktemp -d)
  mkdir -p "$kept" "$build/corpus/$name"
  "$build/tests/fuzz/${name}_fuzzer" -merge=1 -timeout=60 "$merged" "$kept" "$build/corpus/$name" \
    >"$build/logs/$name.keep.log" 2>&1 || { tail -n 20 "$build/logs/$name.keep.log"; return 1; }
  rm -rf "$kept"
  mv "$merged" "$kept"
  echo "$name: $(find "$kept" -type f | wc -l) inputs, $(du -sh "$kept" | cut -f1) kept in $kept"
}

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
  local kept=()
  [[ -d tests/fuzz/corpus/$name ]] && kept=("tests/fuzz/corpus/$name")
  echo "== ${name}_fuzzer: seed corpus, then ${seconds} s (log: $log)"
  if "$build/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${options[@]}" "$@" "$corpus" "$build/tests/fuzz/seeds/${name}_fuzzer" "${kept[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec)' "$log"
  else
    tail -n 60 "$log"
    echo "${name}_fuzzer failed; the input is in $crashes" >&2
    return 1
  fi
}

action=run
if [[ $keep == 1 ]]; then
  action=keep
  mkdir -p "$build/logs"
fi
if [[ $target == all ]]; then
  for t in "${targets[@]}"; do $action "$t" "$@"; done
else
  $action "$target" "$@"
fi
