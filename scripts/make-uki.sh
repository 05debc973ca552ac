#!/usr/bin/env bash
# Builds a unified kernel image: systemd's EFI stub with the os-release text, the kernel command
# line, the kernel and the initramfs added as the sections .osrel, .cmdline, .linux and .initrd at
# the addresses systemd-measure(1) gives in its first example; the stub measures those sections
# into PCR 11 and starts the kernel with them. objcopy stamps the PE/COFF header with the current
# time (and ignores SOURCE_DATE_EPOCH), so the stub's own TimeDateStamp is put back and the header
# checksum computed again: the bytes then depend on the contents of the inputs alone.
# usage: make-uki.sh KERNEL INITRD CMDLINE_FILE OSREL_FILE OUT    (UKI_STUB overrides the stub)
set -euo pipefail
export LC_ALL=C

if [ $# -ne 5 ]; then
  echo "usage: $0 KERNEL INITRD CMDLINE_FILE OSREL_FILE OUT" >&2
  exit 2
fi
kernel=$1 initrd=$2 cmdline=$3 osrel=$4 output=$5
stub=${UKI_STUB:-/usr/lib/systemd/boot/efi/linuxx64.efi.stub}
for f in "$kernel" "$initrd" "$cmdline" "$osrel" "$stub"; do
  if [ ! -f "$f" ]; then
    echo "make-uki: no such file: $f" >&2
    exit 2
  fi
done

tmp="$output.tmp.$$"
trap 'rm -f "$tmp"' EXIT
objcopy \
  --add-section .osrel="$osrel" --change-section-vma .osrel=0x20000 \
  --add-section .cmdline="$cmdline" --change-section-vma .cmdline=0x30000 \
  --add-section .linux="$kernel" --change-section-vma .linux=0x2000000 \
  --add-section .initrd="$initrd" --change-section-vma .initrd=0x3000000 \
  "$stub" "$tmp"

python3 - "$stub" "$tmp" <<'EOF'
import array, struct, sys

def header(image):
    """File offsets of TimeDateStamp and of the optional header's CheckSum."""
    pe = struct.unpack_from('<I', image, 0x3c)[0]
    if image[:2] != b'MZ' or image[pe:pe + 4] != b'PE\0\0':
        sys.exit('make-uki: not a PE/COFF image')
    return pe + 8, pe + 24 + 64  # the field sits at the same place in PE32 and PE32+

def checksum(image, at):
    """The PE checksum: 16-bit little-endian words summed with end-around carry (the CheckSum
    field counted as zero), plus the file length."""
    data = bytearray(image)
    data[at:at + 4] = bytes(4)
    if len(data) % 2:
        data.append(0)
    words = array.array('H', bytes(data))
    if sys.byteorder == 'big':
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return total + len(image)

stub = open(sys.argv[1], 'rb').read()
image = bytearray(open(sys.argv[2], 'rb').read())
stub_stamp, _ = header(stub)
stamp, sum_at = header(image)
image[stamp:stamp + 4] = stub[stub_stamp:stub_stamp + 4]
struct.pack_into('<I', image, sum_at, checksum(image, sum_at))
open(sys.argv[2], 'wb').write(image)
EOF
mv -f "$tmp" "$output"
