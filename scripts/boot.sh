#!/usr/bin/env bash
# Sets up the machine, builds everything and runs a simulated measured boot on the default TPM
# (libtpms, FIFO interface, SHA-1 + SHA-256 + SHA-384 + SHA-512 banks) with the shipped
# tcg2-driver image: boot-sim boot, whose last line is the verdict. Options given to this script
# go to boot-sim boot (see build/default/boot-sim boot --help); --vm runs the boot in QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
bash scripts/fetch-linux.sh
cmake --preset default
cmake --build --preset default
exec build/default/boot-sim boot "$@"
