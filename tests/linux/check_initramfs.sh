#!/usr/bin/env bash
# The initramfs of the Linux boots, built by scripts/make-initramfs.sh from the cached busybox:
# the same bytes from every build whatever the inputs' file dates, and an archive that GNU cpio
# reads back as the expected tree with the init and busybox unchanged. Also checks that busybox's
# own shell accepts the init, which runs as PID 1 where a syntax error is a kernel panic.
# usage: check_initramfs.sh CPIO SOURCE_DIR    (exits 77, a skip, before fetch-linux.sh has run)
set -euo pipefail
cpio=$1 source=$2
cache="${BOOTSIM_CACHE:-/var/cache/boot-sim}"
busybox=$(ls -d "$cache"/busybox/*/busybox 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$busybox" ]; then
  echo "no busybox in $cache (scripts/fetch-linux.sh fetches it): skipped"
  exit 77
fi
init="$source/vm/initramfs/init"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$busybox" sh -n "$init" || fail "busybox sh rejects $init"

# Two builds, the second from a copy of busybox with another date and mode.
bash "$source/scripts/make-initramfs.sh" "$busybox" "$work/first.cpio"
cp "$busybox" "$work/busybox"
chmod 0700 "$work/busybox"
touch -d '2001-02-03 04:05:06' "$work/busybox"
bash "$source/scripts/make-initramfs.sh" "$work/busybox" "$work/second.cpio"
cmp "$work/first.cpio" "$work/second.cpio" || fail "two builds differ"

expected="drwxr-xr-x   2 0        0               0 Jan  1  1970 bin
-rwxr-xr-x   1 0        0        $(printf '%8d' "$(stat -c %s "$busybox")") Jan  1  1970 bin/busybox
lrwxrwxrwx   1 0        0               7 Jan  1  1970 bin/sh -> busybox
drwxr-xr-x   2 0        0               0 Jan  1  1970 dev
crw-------   1 0        0          5,   1 Jan  1  1970 dev/console
-rwxr-xr-x   1 0        0        $(printf '%8d' "$(stat -c %s "$init")") Jan  1  1970 init
dr-xr-xr-x   2 0        0               0 Jan  1  1970 proc
dr-xr-xr-x   2 0        0               0 Jan  1  1970 sys
drwxr-xr-x   2 0        0               0 Jan  1  1970 sys/kernel
drwxr-xr-x   2 0        0               0 Jan  1  1970 sys/kernel/security
drwxrwxrwt   2 0        0               0 Jan  1  1970 tmp"
listed=$(TZ=UTC "$cpio" -tv --numeric-uid-gid --quiet <"$work/first.cpio")
if [ "$listed" != "$expected" ]; then
  fail "cpio lists another tree:"
  diff <(echo "$expected") <(echo "$listed") || true
fi

mkdir "$work/tree"
(cd "$work/tree" && "$cpio" -id --quiet init bin/busybox <"$work/first.cpio")
cmp "$init" "$work/tree/init" || fail "/init differs from $init"
cmp "$busybox" "$work/tree/bin/busybox" || fail "/bin/busybox differs from $busybox"

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "initramfs of $(stat -c %s "$work/first.cpio") bytes: reproducible, and cpio reads back the tree"
