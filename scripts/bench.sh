#!/usr/bin/env bash
# Sets up the machine, builds the benchmarks and the images, and prints side by side the two
# configurations a driver meets: all extensions usable, and the AVX register state disabled
# (CR4.OSXSAVE clear, as in most DXE phases): each digest engine against OpenSSL, and against
# OpenSSL with its CPU extensions disabled (OPENSSL_ia32cap=0, in a second process: OpenSSL reads
# it once, at start-up); the image digest over four banks in one pass against OpenSSL's four
# digests one after another and against our own four one by one; core cycles per 128-byte chunk
# of each block function alone and of the fused ones, to show which unit limits them; the
# memory-overwrite clearing against memset; boot-sim digest-image of a 4 MiB PE32+ image in all five banks with the shipped
# driver image in the simulator against the host build; the image sizes against their budgets.
#
#   bash scripts/bench.sh [repetitions]      (default 5; each figure is the best repetition)
#
# BUILD_DIR=<dir> uses an already configured build instead of the default preset.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}

bash scripts/setup-debian.sh
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset default >/dev/null
  BUILD_DIR=build/default
fi
cmake --build "$BUILD_DIR" --target tcg2_digest_bench tcg2_memory_clear_bench tcg2-driver-image \
  board-config-driver-image boot-sim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a Google Benchmark binary with repetitions in random order (other load then spreads over
# all benchmarks alike) and keeps its JSON results.
bench() {
  local out=$1
  shift
  "$@" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$work/$out.json" --benchmark_out_format=json >"$work/$out.log" 2>&1 ||
    { cat "$work/$out.log" >&2; echo "FAIL: $*" >&2; exit 1; }
}
echo "running the benchmarks ($reps repetitions each)..."
# Each ratio compares two benchmarks of the same process, run interleaved: the engines without
# the AVX state and the portable code are measured next to OpenSSL without extensions, in the
# second process.
bench digest "$BUILD_DIR/tests/bench/tcg2_digest_bench" --benchmark_filter='/(engine|openssl)/1048576$|^ImageDigest/|^Chunk/'
OPENSSL_ia32cap=0 bench plain "$BUILD_DIR/tests/bench/tcg2_digest_bench" \
  --benchmark_filter='/(noavx|portable|openssl)/1048576$'
bench clear "$BUILD_DIR/tests/bench/tcg2_memory_clear_bench"

# "name value" for the best repetition of every benchmark of a JSON result: the highest value of
# the field named, or with a third argument "lowest", the lowest.
best() {
  awk -v field="\"$2\":" -v lowest="${3:-}" '
    /"run_name":/ { name = $0; sub(/.*"run_name": "/, "", name); sub(/",?$/, "", name) }
    /"run_type":/ { iteration = ($0 ~ /"iteration"/) }
    index($0, field) {
      v = $0; sub(/.*: /, "", v); sub(/,$/, "", v); v += 0
      if (iteration && (!(name in b) || (lowest != "" ? v < b[name] : v > b[name]))) b[name] = v
    }
    END { for (n in b) printf "%s %.6e\n", n, b[n] }' "$work/$1.json"
}
best digest bytes_per_second >"$work/digest.txt"
best digest cycles_per_chunk lowest >"$work/cycles.txt"
best plain bytes_per_second >"$work/plain.txt"
best clear bytes_per_second >"$work/clear.txt"
rate() { awk -v n="$2" '$1 == n { print $2 }' "$work/$1.txt"; }

printf '\nDigests of 1 MiB, MB/s (best of %s)\n' "$reps"
printf '%-8s %9s %9s %7s   %9s %9s %14s %7s %7s\n' digest engine OpenSSL ratio "no AVX" portable "OpenSSL plain" ratio ratio
for d in SHA-1 SHA-256 SHA-384 SHA-512; do
  awk -v d="$d" -v e="$(rate digest "$d/engine/1048576")" -v o="$(rate digest "$d/openssl/1048576")" \
    -v n="$(rate plain "$d/noavx/1048576")" -v p="$(rate plain "$d/portable/1048576")" \
    -v q="$(rate plain "$d/openssl/1048576")" \
    'BEGIN { printf "%-8s %9.0f %9.0f %6.2fx   %9.0f %9.0f %14.0f %6.2fx %6.2fx\n", d, e/1e6, o/1e6, e/o, n/1e6, p/1e6, q/1e6, n/q, p/q }'
done
echo "(engine: the path chosen on this processor; no AVX: the path chosen with the AVX state disabled;"
echo " portable: the portable code, forced; OpenSSL plain: OPENSSL_ia32cap=0; the last two ratios:"
echo " no AVX and portable against OpenSSL plain)"

# The image benchmarks process the same 16 MiB, so times are in inverse proportion to the rates;
# OpenSSL's four digests of 16 MiB are timed from its 1 MiB rates.
image_line() {
  awk -v name="$1" -v all="$(rate digest "ImageDigest/0x0F$2")" -v s1="$(rate digest "ImageDigest/0x01$2")" \
    -v s2="$(rate digest "ImageDigest/0x02$2")" -v s4="$(rate digest "ImageDigest/0x04$2")" \
    -v s8="$(rate digest "ImageDigest/0x08$2")" -v o1="$(rate digest SHA-1/openssl/1048576)" \
    -v o2="$(rate digest SHA-256/openssl/1048576)" -v o3="$(rate digest SHA-384/openssl/1048576)" \
    -v o5="$(rate digest SHA-512/openssl/1048576)" -v size=16777216 'BEGIN {
      one = size / all; ours = size / s1 + size / s2 + size / s4 + size / s8
      ssl = size / o1 + size / o2 + size / o3 + size / o5
      printf "%-22s %9.1f %12.1f %6.2fx %13.1f %6.2fx\n", name, one * 1e3, ours * 1e3, ours / one, ssl * 1e3, ssl / one
    }'
}
printf '\nImage measurement, 16 MiB PE32+ image, SHA-1/256/384/512, ms\n'
printf '%-22s %9s %12s %7s %13s %7s\n' configuration "one pass" "ours 1 by 1" ratio "OpenSSL 4x" ratio
image_line "all extensions" ""
image_line "AVX state disabled" "/noavx"
# Core cycles per 128-byte chunk of each block function, alone and side by side: a fused kernel
# that costs the sum of its parts overlaps nothing; one that costs its largest part hides the other.
cycles() { awk -v n="Chunk/$1" '$1 == n { printf "%.1f", $2 }' "$work/cycles.txt"; }
printf '\nCore cycles per 128-byte chunk (one SHA-384/512 block, two SHA-1/SHA-256 blocks), 128 KiB in cache\n'
for k in sha1-extensions sha256-extensions sha512-bmi2 sha512-portable openssl-sha1 openssl-sha256 openssl-sha512; do
  printf '%-30s %7s\n' "$k" "$(cycles "$k")"
done
for lane in sha1 sha256; do
  awk -v name="sha512-bmi2+$lane-extensions" -v fused="$(cycles "sha512-bmi2+$lane-extensions")" \
    -v a="$(cycles sha512-bmi2)" -v b="$(cycles "$lane-extensions")" \
    'BEGIN { printf "%-30s %7.1f   (alone: %.1f + %.1f = %.1f)\n", name, fused, a, b, a + b }'
done
echo "(the core clock is calibrated against the time-stamp counter by a chain of dependent additions)"

awk -v c="$(rate clear ClearSystemMemoryPass)" -v m="$(rate clear MemsetPass)" \
  'BEGIN { printf "Memory-overwrite clearing: %.1f GB/s, memset %.1f GB/s: %.2fx\n", c / 1e9, m / 1e9, c / m }'

# A PE32+ application of 4 MiB (nearly all of it one data section), linked as the images are.
efi_tool() { sed -n "s/^$1:FILEPATH=//p" "$BUILD_DIR/CMakeCache.txt"; }
printf 'extern "C" {\nunsigned char Payload[4 << 20] = {1};\nint Entry() { return Payload[0]; }\n}\n' >"$work/payload.cpp"
"$(efi_tool EFI_CLANGXX)" --target=x86_64-unknown-windows -ffreestanding -Os -c "$work/payload.cpp" -o "$work/payload.obj"
"$(efi_tool EFI_LLD_LINK)" /subsystem:efi_application /entry:Entry /nodefaultlib /dll /Brepro /machine:x64 \
  "/out:$work/payload.efi" "$work/payload.obj" >/dev/null
# Seconds of the fastest of $reps runs of a command.
fastest() {
  local best=0 start elapsed
  for ((run = 0; run < reps; run++)); do
    start=$(date +%s%N)
    "$@" >/dev/null || { echo "FAIL: $*" >&2; exit 1; }
    elapsed=$(($(date +%s%N) - start))
    if [ "$best" -eq 0 ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.2f", ns / 1e9 }'
}
image=$(fastest "$BUILD_DIR/boot-sim" digest-image "$work/payload.efi")
host=$(fastest "$BUILD_DIR/boot-sim" digest-image --host "$work/payload.efi")
printf '\nboot-sim digest-image, %d-byte PE32+ image, five banks (SM3 through the TPM model), best of %s runs:\n' \
  "$(stat -c %s "$work/payload.efi")" "$reps"
printf 'tcg2-driver.efi in the simulator %.2f s, host build %.2f s\n' "$image" "$host"

printf '\nImage sizes\n'
for image in tcg2-driver:49152 board-config-driver:12288; do
  name=${image%%:*}
  budget=${image##*:}
  size=$(stat -c %s "$BUILD_DIR/$name.efi")
  printf '%-26s %6d bytes (%.1f KiB), budget %d (%d KiB)\n' "$name.efi" "$size" "$(awk -v s="$size" 'BEGIN { print s / 1024 }')" "$budget" $((budget / 1024))
done
