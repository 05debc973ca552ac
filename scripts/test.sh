#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root, idempotently), builds the host libraries, the
# simulator, the tools and both .efi images, checks that the images build byte-identically
# twice, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
bash scripts/fetch-efi-samples.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
bash scripts/check-reproducible.sh
