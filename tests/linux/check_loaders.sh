#!/usr/bin/env bash
# The unified kernel image (scripts/make-uki.sh) and the GRUB boot (scripts/make-grub.sh) of the
# Linux boots, built from the cached kernel and an initramfs: the same bytes from every build
# whatever the inputs' file dates, with the kernel, initramfs, command line and os-release inside
# them unchanged, a valid PE checksum on the UKI and, in grub.efi, a module archive that GNU tar
# reads back. objcopy and grub-mkstandalone record times in seconds, so the second builds start a
# second later than the first.
# usage: check_loaders.sh SOURCE_DIR    (exits 77, a skip, before fetch-linux.sh has run or without
#        systemd's EFI stub or GRUB's x86_64-efi modules)
set -euo pipefail
export LC_ALL=C TZ=UTC
source=$1
cache="${BOOTSIM_CACHE:-/var/cache/boot-sim}"
kernel=$(ls -d "$cache"/linux/*/vmlinuz 2>/dev/null | sort -V | tail -n 1 || true)
busybox=$(ls -d "$cache"/busybox/*/busybox 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$kernel" ] || [ -z "$busybox" ]; then
  echo "no kernel or busybox in $cache (scripts/fetch-linux.sh fetches them): skipped"
  exit 77
fi
stub=${UKI_STUB:-/usr/lib/systemd/boot/efi/linuxx64.efi.stub}
if [ ! -f "$stub" ] || ! command -v grub-mkstandalone >/dev/null ||
   [ ! -f /usr/lib/grub/x86_64-efi/moddep.lst ]; then
  echo "no systemd EFI stub (systemd-boot-efi) or no GRUB for x86_64-efi" \
       "(grub-efi-amd64-bin): skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

in="$work/in" copies="$work/copies"
mkdir "$in" "$copies"
cp "$kernel" "$in/vmlinuz"
bash "$source/scripts/make-initramfs.sh" "$busybox" "$in/initramfs.cpio"
cmdline='console=ttyS0 efi=noruntime bootsim.marker=1 bootsim.end=reboot'
printf '%s' "$cmdline" >"$in/cmdline"
printf 'NAME="boot-sim"\nID=bootsim\n' >"$in/os-release"
cp "$in"/* "$copies"
chmod 0600 "$copies"/*
touch -d '2001-02-03 04:05:06' "$copies"/*

build() {
  mkdir "$work/$2"
  bash "$source/scripts/make-uki.sh" "$1/vmlinuz" "$1/initramfs.cpio" "$1/cmdline" "$1/os-release" \
    "$work/$2/uki.efi"
  bash "$source/scripts/make-grub.sh" "$1/vmlinuz" "$1/initramfs.cpio" "$cmdline" "$work/$2"
}
build "$in" first
sleep 1
build "$copies" second
for f in uki.efi grub.efi grub-disk.tar; do
  cmp "$work/first/$f" "$work/second/$f" || fail "two builds of $f differ"
done

uki="$work/first/uki.efi"
sections=$(objdump -h "$uki" | awk '$2 ~ /^\.(osrel|cmdline|linux|initrd)$/ { print $2, $4 }')
expected=".osrel 0000000000020000
.cmdline 0000000000030000
.linux 0000000002000000
.initrd 0000000003000000"
[ "$sections" = "$expected" ] || fail "UKI sections and addresses: $sections"
for pair in osrel:os-release cmdline:cmdline linux:vmlinuz initrd:initramfs.cpio; do
  objcopy -O binary --only-section=".${pair%%:*}" "$uki" "$work/section"
  cmp "$work/section" "$in/${pair#*:}" || fail "UKI section .${pair%%:*} differs from ${pair#*:}"
done
stamp() { objdump -p "$1" | grep '^Time/Date'; }
[ "$(stamp "$uki")" = "$(stamp "$stub")" ] || fail "UKI $(stamp "$uki"), stub $(stamp "$stub")"
python3 - "$uki" <<'EOF' || fail "UKI PE checksum"
import struct, sys
data = open(sys.argv[1], 'rb').read()
field = struct.unpack_from('<I', data, 0x3c)[0] + 24 + 64
stored = struct.unpack_from('<I', data, field)[0]
padded = data[:field] + bytes(4) + data[field + 4:] + bytes(len(data) % 2)
words = struct.unpack('<%dH' % (len(padded) // 2), padded)
total = sum(words)
while total >> 16:
    total = (total & 0xffff) + (total >> 16)
if total + len(data) != stored:
    sys.exit('stored %#x, computed %#x' % (stored, total + len(data)))
EOF

disk="$work/first/grub-disk.tar"
[ $(( $(stat -c %s "$disk") % 512 )) -eq 0 ] || fail "grub-disk.tar is not made of 512-byte blocks"
cmp -s -i 257:0 -n 8 "$disk" <(printf 'ustar\x0000') || fail "grub-disk.tar is not POSIX ustar"
printf 'set timeout=0\nlinuxefi /bootsim/vmlinuz %s\ninitrdefi /bootsim/initramfs.cpio\nboot\n' \
  "$cmdline" >"$work/grub.cfg"
size() { stat -c %s "$1"; }
expected="-rw-r--r-- 0/0 $(size "$work/grub.cfg") 1970-01-01 00:00 bootsim/grub.cfg
-rw-r--r-- 0/0 $(size "$in/initramfs.cpio") 1970-01-01 00:00 bootsim/initramfs.cpio
-rw-r--r-- 0/0 $(size "$in/vmlinuz") 1970-01-01 00:00 bootsim/vmlinuz"
listed=$(tar -tv --numeric-owner -f "$disk" | awk '{ print $1, $2, $3, $4, $5, $6 }')
if [ "$listed" != "$expected" ]; then
  fail "grub-disk.tar lists other files:"
  diff <(echo "$expected") <(echo "$listed") || true
fi
mkdir "$work/disk"
tar -xf "$disk" -C "$work/disk"
cmp "$work/grub.cfg" "$work/disk/bootsim/grub.cfg" || fail "bootsim/grub.cfg differs"
cmp "$in/vmlinuz" "$work/disk/bootsim/vmlinuz" || fail "bootsim/vmlinuz differs from the kernel"
cmp "$in/initramfs.cpio" "$work/disk/bootsim/initramfs.cpio" ||
  fail "bootsim/initramfs.cpio differs from the initramfs"

# The module archive inside grub.efi, from its first entry on: make-grub.sh puts the entries in
# name order with the time 0 and must leave headers that a tar reader accepts.
efi="$work/first/grub.efi"
at=$(grep -abo -m 1 'boot/grub/' "$efi" | cut -d: -f1 || true)
tail -c +$(( ${at%%$'\n'*} + 1 )) "$efi" >"$work/memdisk.tar"
memdisk() { tar --warning=no-alone-zero-block -f "$work/memdisk.tar" "$@"; }
if listed=$(memdisk -tv | awk '{ print $4, $5, $6 }') &&
   config=$(memdisk -xO boot/grub/grub.cfg); then
  if grep -qv '^1970-01-01 00:00 ' <<<"$listed"; then fail "grub.efi's archive holds file dates"; fi
  sort -c -k3 <<<"$listed" || fail "grub.efi's archive is not in name order"
  grep -qx 'configfile /bootsim/grub.cfg' <<<"$config" ||
    fail "grub.efi's config does not run /bootsim/grub.cfg"
else
  fail "GNU tar cannot read grub.efi's module archive"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "UKI of $(size "$uki") bytes, grub.efi of $(size "$efi"), grub-disk.tar of $(size "$disk"):" \
     "reproducible, and what they boot is unchanged inside them"
