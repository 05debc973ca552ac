#!/usr/bin/env bash
# Sets up the machine, builds the benchmarks and the images, and prints side by side the two
# configurations a driver meets: all extensions usable, and the AVX register state disabled
# (CR4.OSXSAVE clear, as in most DXE phases): each digest engine against OpenSSL, and against
# OpenSSL with its CPU extensions disabled (OPENSSL_ia32cap=0, in a second process: OpenSSL reads
# it once, at start-up); the image digest over four banks in one pass against OpenSSL's four
# digests one after another and against our own four one by one, and the same digest with the
# image at several offsets in a page; core cycles per 128-byte chunk of each block function alone
# and of the fused ones, to show which unit limits them; the memory-overwrite clearing against
# memset; boot-sim digest-image of a 4 MiB PE32+ image in all five banks with the shipped driver
# image in the simulator against the host build; the image sizes against their budgets.
#
#   bash scripts/bench.sh [repetitions]      (default 5; each figure is the best repetition)
#
# Every process runs on one CPU (BENCH_CPU, default the last one), and the two sides of each
# comparison run in the same process, interleaved; the two boot-sim runs, separate processes,
# alternate. Beside each line, "spread" is how much slower than its best the slowest repetition
# of any figure on the line was: a difference between two figures smaller than that is noise.
# On a shared host it can be large: the SHA-384/512 rounds, on the integer units, run up to 1.6x
# slower for seconds at a time while the core is busy with other work; the SHA-1/SHA-256
# instructions barely move.
#
# BUILD_DIR=<dir> uses an already configured build instead of the default preset.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}

bash scripts/setup-debian.sh
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset default >/dev/null
  BUILD_DIR=build/default
fi
cmake --build "$BUILD_DIR" --target tcg2_digest_bench tcg2_memory_clear_bench tcg2-driver-image \
  board-config-driver-image boot-sim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pin() { taskset -c "$cpu" "$@"; }
# Runs a Google Benchmark binary with repetitions in random order (other load then spreads over
# all benchmarks alike) and keeps its JSON results.
bench() {
  local out=$1
  shift
  pin "$@" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$work/$out.json" --benchmark_out_format=json >"$work/$out.log" 2>&1 ||
    { cat "$work/$out.log" >&2; echo "FAIL: $*" >&2; exit 1; }
}
echo "running the benchmarks ($reps repetitions each, on CPU $cpu)..."
# Each ratio compares two benchmarks of the same process, run interleaved: the engines without
# the AVX state and the portable code are measured next to OpenSSL without extensions, in the
# second process.
bench digest "$BUILD_DIR/tests/bench/tcg2_digest_bench" --benchmark_filter='/(engine|openssl)/1048576$|^ImageDigest/|^Chunk/'
OPENSSL_ia32cap=0 bench plain "$BUILD_DIR/tests/bench/tcg2_digest_bench" \
  --benchmark_filter='/(noavx|portable|openssl)/1048576$'
bench clear "$BUILD_DIR/tests/bench/tcg2_memory_clear_bench"

# "name lowest highest" of the field named over the repetitions of every benchmark of a JSON result.
range() {
  awk -v field="\"$2\":" '
    /"run_name":/ { name = $0; sub(/.*"run_name": "/, "", name); sub(/",?$/, "", name) }
    /"run_type":/ { iteration = ($0 ~ /"iteration"/) }
    index($0, field) && iteration {
      v = $0; sub(/.*: /, "", v); sub(/,$/, "", v); v += 0
      if (!(name in low) || v < low[name]) low[name] = v
      if (!(name in high) || v > high[name]) high[name] = v
    }
    END { for (n in low) printf "%s %.6e %.6e\n", n, low[n], high[n] }' "$work/$1.json"
}
range digest bytes_per_second >"$work/digest.txt"
range digest cycles_per_chunk >"$work/cycles.txt"
range plain bytes_per_second >"$work/plain.txt"
range clear bytes_per_second >"$work/clear.txt"
# The best repetition: the highest rate, or the fewest cycles.
rate() { awk -v n="$2" '$1 == n { print $3 }' "$work/$1.txt"; }
fewest() { awk -v n="$2" '$1 == n { print $2 }' "$work/$1.txt"; }
# The largest spread of the benchmarks given as result:name, in percent: highest over lowest.
spread() {
  for b in "$@"; do awk -v n="${b#*:}" '$1 == n { print $3 / $2 }' "$work/${b%%:*}.txt"; done |
    awk 'NR == 1 || $1 > m { m = $1 } END { if (NR == 0) printf "?"; else printf "%.0f%%", (m - 1) * 100 }'
}
printf '\nDigests of 1 MiB, MB/s (best of %s)\n' "$reps"
printf '%-8s %9s %9s %7s   %9s %9s %14s %7s %7s %7s\n' digest engine OpenSSL ratio "no AVX" portable "OpenSSL plain" \
  ratio ratio spread
for d in SHA-1 SHA-256 SHA-384 SHA-512; do
  awk -v d="$d" -v e="$(rate digest "$d/engine/1048576")" -v o="$(rate digest "$d/openssl/1048576")" \
    -v n="$(rate plain "$d/noavx/1048576")" -v p="$(rate plain "$d/portable/1048576")" \
    -v q="$(rate plain "$d/openssl/1048576")" -v s="$(spread "digest:$d/engine/1048576" "digest:$d/openssl/1048576" \
    "plain:$d/noavx/1048576" "plain:$d/portable/1048576" "plain:$d/openssl/1048576")" \
    'BEGIN { printf "%-8s %9.0f %9.0f %6.2fx   %9.0f %9.0f %14.0f %6.2fx %6.2fx %7s\n", d, e/1e6, o/1e6, e/o, n/1e6, p/1e6, q/1e6, n/q, p/q, s }'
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
    -v o5="$(rate digest SHA-512/openssl/1048576)" -v size=16777216 -v s="$(spread "digest:ImageDigest/0x0F$2" \
    "digest:ImageDigest/0x01$2" "digest:ImageDigest/0x02$2" "digest:ImageDigest/0x04$2" "digest:ImageDigest/0x08$2" \
    digest:SHA-{1,256,384,512}/openssl/1048576)" 'BEGIN {
      one = size / all; ours = size / s1 + size / s2 + size / s4 + size / s8
      ssl = size / o1 + size / o2 + size / o3 + size / o5
      printf "%-22s %9.1f %12.1f %6.2fx %13.1f %6.2fx %7s\n", name, one * 1e3, ours * 1e3, ours / one, ssl * 1e3, ssl / one, s
    }'
}
printf '\nImage measurement, 16 MiB PE32+ image, SHA-1/256/384/512, ms\n'
printf '%-22s %9s %12s %7s %13s %7s %7s\n' configuration "one pass" "ours 1 by 1" ratio "OpenSSL 4x" ratio spread
image_line "all extensions" ""
image_line "AVX state disabled" "/noavx"
# The four banks in one pass with the image at each offset in a page-aligned buffer: where the
# image lies should not matter, so the slowest offset should be within the spread.
offsets=$(sed -n 's|^ImageDigest/0x0F/offset:\([0-9]*\) .*|\1|p' "$work/digest.txt" | sort -n)
printf '\nThe same, four banks in one pass, by offset of the image in a page, ms\n%-10s' offset
for o in $offsets; do printf ' %7s' "$o"; done
printf ' %16s %7s\n%-10s' "slowest/fastest" spread "one pass"
for o in $offsets; do printf ' %7.1f' "$(awk -v r="$(rate digest "ImageDigest/0x0F/offset:$o")" 'BEGIN { print 16777216 / r * 1e3 }')"; done
awk -v s="$(spread $(printf 'digest:ImageDigest/0x0F/offset:%s ' $offsets))" '
  $1 ~ /^ImageDigest\/0x0F\/offset:/ { if (fast == "" || $3 > fast) fast = $3; if (slow == "" || $3 < slow) slow = $3 }
  END { printf " %15.2fx %7s\n", fast / slow, s }' "$work/digest.txt"
# Core cycles per 128-byte chunk of each block function, alone and side by side: a fused kernel
# that costs the sum of its parts overlaps nothing; one that costs its largest part hides the other.
cycles() { awk -v c="$(fewest cycles "Chunk/$1")" 'BEGIN { printf "%.1f", c }'; }
printf '\nCore cycles per 128-byte chunk (one SHA-384/512 block, two SHA-1/SHA-256 blocks), 128 KiB in cache\n'
printf '%-30s %7s %45s\n' kernel cycles spread
for k in sha1-extensions sha256-extensions sha512-bmi2 sha512-portable openssl-sha1 openssl-sha256 openssl-sha512; do
  printf '%-30s %7s %45s\n' "$k" "$(cycles "$k")" "$(spread "cycles:Chunk/$k")"
done
for lane in sha1 sha256; do
  awk -v name="sha512-bmi2+$lane-extensions" -v fused="$(cycles "sha512-bmi2+$lane-extensions")" \
    -v a="$(cycles sha512-bmi2)" -v b="$(cycles "$lane-extensions")" \
    -v s="$(spread "cycles:Chunk/sha512-bmi2+$lane-extensions" cycles:Chunk/sha512-bmi2 "cycles:Chunk/$lane-extensions")" \
    'BEGIN { printf "%-30s %7.1f   (alone: %5.1f + %5.1f = %5.1f) %12s\n", name, fused, a, b, a + b, s }'
done
echo "(the core clock is calibrated against the time-stamp counter by a chain of dependent additions)"

awk -v c="$(rate clear ClearSystemMemoryPass)" -v m="$(rate clear MemsetPass)" \
  -v s="$(spread clear:ClearSystemMemoryPass clear:MemsetPass)" \
  'BEGIN { printf "\nMemory-overwrite clearing: %.1f GB/s, memset %.1f GB/s: %.2fx (spread %s)\n", c / 1e9, m / 1e9, c / m, s }'

# A PE32+ application of 4 MiB (nearly all of it one data section), linked as the images are.
efi_tool() { sed -n "s/^$1:FILEPATH=//p" "$BUILD_DIR/CMakeCache.txt"; }
printf 'extern "C" {\nunsigned char Payload[4 << 20] = {1};\nint Entry() { return Payload[0]; }\n}\n' >"$work/payload.cpp"
"$(efi_tool EFI_CLANGXX)" --target=x86_64-unknown-windows -ffreestanding -Os -c "$work/payload.cpp" -o "$work/payload.obj"
"$(efi_tool EFI_LLD_LINK)" /subsystem:efi_application /entry:Entry /nodefaultlib /dll /Brepro /machine:x64 \
  "/out:$work/payload.efi" "$work/payload.obj" >/dev/null
# boot-sim digest-image of the payload, the driver image in the simulator and the host build
# alternately, $reps runs each: "image|host seconds" per run.
for ((run = 0; run < reps; run++)); do
  for side in image host; do
    start=$(date +%s%N)
    pin "$BUILD_DIR/boot-sim" digest-image $([ "$side" = host ] && echo --host) "$work/payload.efi" >/dev/null ||
      { echo "FAIL: boot-sim digest-image ($side)" >&2; exit 1; }
    echo "$side $(($(date +%s%N) - start))"
  done
done >"$work/boot-sim.txt"
printf '\nboot-sim digest-image, %d-byte PE32+ image, five banks (SM3 through the TPM model), best of %s runs:\n' \
  "$(stat -c %s "$work/payload.efi")" "$reps"
awk '{ if (!($1 in low) || $2 < low[$1]) low[$1] = $2; if ($2 > high[$1]) high[$1] = $2 }
  END {
    s = high["image"] / low["image"]; if (high["host"] / low["host"] > s) s = high["host"] / low["host"]
    printf "tcg2-driver.efi in the simulator %.2f s, host build %.2f s (spread %.0f%%)\n", low["image"] / 1e9, low["host"] / 1e9, (s - 1) * 100
  }' "$work/boot-sim.txt"

printf '\nImage sizes\n'
for image in $(sed -n 's/^ *set(IMAGE_BUDGET_\([a-z0-9-]*\) \([0-9]*\))$/\1:\2/p' tests/CMakeLists.txt); do
  name=${image%%:*}
  budget=${image##*:}
  size=$(stat -c %s "$BUILD_DIR/$name.efi")
  awk -v n="$name.efi" -v s="$size" -v b="$budget" 'BEGIN { printf "%-26s %6d bytes (%.1f KiB), budget %d (%.1f KiB)\n", n, s, s / 1024, b, b / 1024 }'
done
