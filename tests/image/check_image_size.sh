#!/usr/bin/env bash
# Fails when a built driver image is larger than its size budget in bytes, which is a product
# requirement like the image format.
set -euo pipefail
image=$1
budget=$2
size=$(stat -c %s "$image")
if [ "$size" -gt "$budget" ]; then
  echo "FAIL: $image is $size bytes, $((size - budget)) over its budget of $budget"
  exit 1
fi
echo "OK: $image is $size bytes, $((budget - size)) under its budget of $budget"
