#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: packages that are
# already present are skipped, so a prepared machine makes no network request.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang lld llvm libclang-rt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libtpms-dev
  tpm2-tools libtss2-dev tss2 swtpm swtpm-tools
  qemu-system-x86 cpio
  systemd systemd-boot-efi grub-efi-amd64-bin grub-common python3
  acpica-tools
  pesign osslsigncode
  uefitool-cli
  help2man bash-completion
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
