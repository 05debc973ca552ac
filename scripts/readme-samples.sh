#!/usr/bin/env bash
# Regenerates the sample outputs of README.md from the build in BUILD_DIR (default build/default):
# each fenced block after a line "<!-- sample: ARGS -->" becomes "$ build/default/boot-sim ARGS"
# and what that command prints, run from the repository's top directory; "<!-- sample: ARGS |
# from TITLE -->" keeps what it prints from the line TITLE on, after a line "...". With --check nothing is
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
keep=0
while IFS= read -r line || [ -n "$line" ]; do
  # The old block, from its opening fence to its closing one, gives way to the new one, or stays
  # as it is where the sample cannot run here.
  if [ "$in_sample" != 0 ]; then
    [ "$keep" = 1 ] && printf '%s\n' "$line" >>"$fresh"
    if [ "$in_sample" = 2 ] && [ "$line" = '```' ]; then
      in_sample=0
    else
      in_sample=2
    fi
    continue
  fi
  printf '%s\n' "$line" >>"$fresh"
  if [[ $line =~ ^'<!-- sample: '(.*)' -->'$ ]]; then
    sample="${BASH_REMATCH[1]}"
    from=""
    if [[ $sample =~ ^(.*)' | from '(.*)$ ]]; then
      sample="${BASH_REMATCH[1]}"
      from="${BASH_REMATCH[2]}"
    fi
    read -ra args <<<"$sample"
    in_sample=1
    keep=0
    # A Linux boot needs the kernel and the loaders that scripts/fetch-linux.sh makes.
    if [[ " ${args[*]} " =~ " --"(linux|uki|grub)" " ]] &&
       { [ ! -f "$build/linux/vmlinuz" ] || [ ! -f "$build/linux/uki.efi" ] || [ ! -f "$build/linux/grub.efi" ]; }; then
      echo "readme-samples: no kernel or loaders in $build/linux: the sample of boot-sim ${args[*]} is left as it is" >&2
      keep=1
      continue
    fi
    output="$("$build/boot-sim" "${args[@]}" 2>/dev/null)" || {
      echo "readme-samples: boot-sim ${args[*]} failed" >&2
      exit 1
    }
    if [ -n "$from" ]; then
      output="$(printf '...\n'; printf '%s\n' "$output" | sed -n "/^$from\$/,\$p")"
    fi
    { echo '```'; echo "\$ build/default/boot-sim ${args[*]}"; printf '%s\n' "$output" | shown; echo '```'; } >>"$fresh"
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
