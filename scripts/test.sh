#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root, idempotently), builds the host libraries, the
# simulator, the tools and both .efi images, checks that the images build byte-identically
# twice, and runs the whole test suite; then runs the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzz target over its corpus and for 20 s of new inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
bash scripts/fetch-efi-samples.sh
bash scripts/fetch-linux.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
bash scripts/check-reproducible.sh

# The host build under ASan and UBSan (no images; the tests that take over SIGSEGV stay out).
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize

bash scripts/fuzz.sh all 20
