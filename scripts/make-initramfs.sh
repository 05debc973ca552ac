#!/usr/bin/env bash
# Builds the initramfs whose init reports what Linux saw (vm/initramfs/init) as an uncompressed
# newc cpio archive: the init, a static busybox and the mount points the init uses. The archive is
# written here rather than by cpio(1) so that its bytes depend on the two inputs alone (no mtimes,
# owners, inode or device numbers of the build machine) and /dev/console needs no mknod.
# usage: make-initramfs.sh BUSYBOX OUTPUT
set -euo pipefail
export LC_ALL=C

if [ $# -ne 2 ]; then
  echo "usage: $0 BUSYBOX OUTPUT" >&2
  exit 2
fi
busybox=$1 output=$2
init="$(cd "$(dirname "$0")/.." && pwd)/vm/initramfs/init"
for f in "$busybox" "$init"; do
  if [ ! -f "$f" ]; then
    echo "make-initramfs: no such file: $f" >&2
    exit 2
  fi
done

ino=0
# Zero bytes that bring a length of $1 up to the next multiple of 4.
pad() { head -c $(( (4 - $1 % 4) % 4 )) /dev/zero; }
# One newc header and name: NAME MODE NLINK SIZE [RDEVMAJOR RDEVMINOR]. Every entry has its own
# inode number, owner 0:0, mtime 0 and device 0:0.
header() {
  local name=$1 mode=$2 nlink=$3 size=$4 rmajor=${5:-0} rminor=${6:-0}
  local namesize=$(( ${#name} + 1 ))
  ino=$(( ino + 1 ))
  printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' \
    "$ino" "$mode" 0 0 "$nlink" 0 "$size" 0 0 "$rmajor" "$rminor" "$namesize" 0
  printf '%s\0' "$name"
  pad $(( 110 + namesize ))
}
dir() { header "$1" $(( 0040000 | $2 )) 2 0; }
file() {
  local size
  size=$(stat -c %s "$3")
  header "$1" $(( 0100000 | $2 )) 1 "$size"
  cat "$3"
  pad "$size"
}
symlink() { header "$1" 0120777 1 ${#2}; printf '%s' "$2"; pad ${#2}; }
chardev() { header "$1" $(( 0020000 | $2 )) 1 0 "$3" "$4"; }

# Entries in sorted order, each directory before what it holds.
archive() {
  dir bin 0755
  file bin/busybox 0755 "$busybox"
  symlink bin/sh busybox
  dir dev 0755
  chardev dev/console 0600 5 1
  file init 0755 "$init"
  dir proc 0555
  dir sys 0555
  dir sys/kernel 0755
  dir sys/kernel/security 0755
  dir tmp 01777
  ino=-1  # the trailer has inode 0, like every other field
  header 'TRAILER!!!' 0 1 0
}

tmp="$output.tmp.$$"
trap 'rm -f "$tmp"' EXIT
archive >"$tmp"
mv -f "$tmp" "$output"
