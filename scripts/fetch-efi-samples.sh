#!/usr/bin/env bash
# Fetches signed EFI binaries of Debian (shim, GRUB, systemd-boot) for the image-digest tests,
# which compare the driver's digests of them with pesign's. The packages are downloaded and
# unpacked, never installed; only the binaries are kept, in DEST (default build/efi-samples).
# Idempotent. Without the packages (no network) it says so and leaves DEST alone: the tests then
# skip these binaries.
set -euo pipefail
cd "$(dirname "$0")/.."

dest="${1:-build/efi-samples}"
packages=(shim-signed grub-efi-amd64-signed systemd-boot-efi)
binaries=(
  usr/lib/shim/shimx64.efi.signed
  usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed
  usr/lib/systemd/boot/efi/systemd-bootx64.efi
  usr/lib/systemd/boot/efi/linuxx64.efi.stub
)

missing=0
for b in "${binaries[@]}"; do
  [ -f "$dest/$(basename "$b")" ] || missing=1
done
if [ $missing -eq 0 ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod a+rwx "$work"  # apt's download user writes here

download() { (cd "$work" && apt-get download -qq "${packages[@]}") >/dev/null 2>&1; }
if ! download; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq >/dev/null 2>&1 || true
  if ! download; then
    echo "fetch-efi-samples: cannot download ${packages[*]}; the tests skip these binaries" >&2
    exit 0
  fi
fi

for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
mkdir -p "$dest"
for b in "${binaries[@]}"; do
  cp "$work/root/$b" "$dest/"
done
echo "fetch-efi-samples: $(ls "$dest" | wc -l) binaries in $dest"
