#!/usr/bin/env bash
# Builds both images, the VM firmware and the drivers' FFS files and volume twice from scratch in
# separate directories and compares the bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 1 2; do
  cmake -S . -B "$work/$n" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/$n" --target tcg2-driver-image board-config-driver-image vm-firmware driver-packages >/dev/null
done
for image in tcg2-driver.efi board-config-driver.efi vm-firmware.rom tcg2-driver.ffs board-config-driver.ffs drivers.fv; do
  if ! cmp -s "$work/1/$image" "$work/2/$image"; then
    echo "FAIL: $image differs between two clean builds"
    exit 1
  fi
  echo "reproducible: $image ($(stat -c %s "$work/1/$image") bytes, sha256 $(sha256sum "$work/1/$image" | cut -c1-16))"
done
