#!/usr/bin/env bash
# Product folders hold product code: no file under tcg2-driver/ or board-config-driver/ but a unit
# test (*_test.cpp) includes a header of the simulator, the tools or the tests. Prints every
# offending line and fails when there is one.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](sim|tools|tests)/' \
  --include='*.h' --include='*.cpp' --include='*.inc' tcg2-driver board-config-driver |
  grep -vE '^[^:]*_test\.cpp:' || true)
if [ -n "$found" ]; then
  echo "product files include simulator, tool or test headers:"
  echo "$found"
  exit 1
fi
echo "product folders include no simulator, tool or test header"
