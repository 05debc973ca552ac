#!/usr/bin/env bash
# Sets up the machine, builds everything and runs a simulated measured boot on the default TPM
# (libtpms, FIFO interface, SHA-1 + SHA-256 + SHA-384 + SHA-512 banks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default
cmake --build --preset default
# The boot tool arrives with the boot-sim issue; until then the build and its tests are the run.
ctest --preset default
