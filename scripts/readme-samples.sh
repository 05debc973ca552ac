#!/usr/bin/env bash
# Regenerates the sample outputs of README.md from the build in BUILD_DIR (default build/default):
# each fenced block after a line "<!-- sample: ARGS -->" becomes "$ build/default/boot-sim ARGS"
# and what that command prints, run from the repository's top directory. With --check nothing is
# written: the script fails, showing the difference, when a sample is not what the build prints
# (ctest runs it so, as readme_samples).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
build="$(cd "${1:-$root/build/default}" && pwd)"
cd "$root"

# The build's directory as the samples show it, whichever directory made them.
shown() {
  local rel="${build#"$root"/}"
  sed -e "s#$build/#build/default/#g" -e "s#$rel/#build/default/#g"
}

fresh="$(mktemp)"
trap 'rm -f "$fresh"' EXIT
in_sample=0
while IFS= read -r line || [ -n "$line" ]; do
  # The old block, from its opening fence to its closing one, gives way to the new one.
  if [ "$in_sample" = 1 ]; then
    in_sample=2
    continue
  fi
  if [ "$in_sample" = 2 ]; then
    [ "$line" = '```' ] && in_sample=0
    continue
  fi
  printf '%s\n' "$line" >>"$fresh"
  if [[ $line =~ ^'<!-- sample: '(.*)' -->'$ ]]; then
    read -ra args <<<"${BASH_REMATCH[1]}"
    output="$("$build/boot-sim" "${args[@]}" 2>/dev/null)" || {
      echo "readme-samples: boot-sim ${args[*]} failed" >&2
      exit 1
    }
    { echo '```'; echo "\$ build/default/boot-sim ${args[*]}"; printf '%s\n' "$output" | shown; echo '```'; } >>"$fresh"
    in_sample=1
  fi
done <README.md

if [ "$check" = 1 ]; then
  if ! diff -u README.md "$fresh"; then
    echo "readme-samples: README.md's samples are stale; run scripts/readme-samples.sh $build" >&2
    exit 1
  fi
else
  cp "$fresh" README.md
fi
