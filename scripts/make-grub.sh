#!/usr/bin/env bash
# Builds the GRUB boot of the Linux boots as two files in OUTDIR:
#   grub-disk.tar  a ustar archive that the firmware hands to GRUB unchanged as a RAM disk
#                  (512-byte blocks): bootsim/grub.cfg, which boots the kernel through its EFI
#                  stub with CMDLINE, and copies of KERNEL (bootsim/vmlinuz) and INITRD
#                  (bootsim/initramfs.cpio);
#   grub.efi       a standalone GRUB whose built-in config loads the tpm module, finds the disk
#                  holding /bootsim/grub.cfg and runs that config.
# grub.efi is one image, its own modules and built-in config included, that the firmware measures
# as a whole when it starts it. What it boots is kept out of it on purpose: read from the RAM disk,
# the kernel, the initramfs and the config are files of their own that GRUB's tpm module measures
# as it reads them (PCR 9), next to each command it runs (PCR 8), so each gets its own event in
# the log. linuxefi and initrdefi start the kernel through its EFI stub, which is what hands the
# event log on to Linux; Debian's plain linux command would start it without the stub.
# Both files are the same bytes from every build whatever the inputs' file dates (see below).
# GRUB_KERNEL_COMMAND=linux writes Debian's plain linux and initrd commands instead, which start
# the kernel without its stub: Linux then boots but has no event log.
# usage: make-grub.sh KERNEL INITRD CMDLINE OUTDIR
set -euo pipefail
export LC_ALL=C

if [ $# -ne 4 ]; then
  echo "usage: $0 KERNEL INITRD CMDLINE OUTDIR" >&2
  exit 2
fi
kernel=$1 initrd=$2 cmdline=$3 outdir=$4
modules=/usr/lib/grub/x86_64-efi
for f in "$kernel" "$initrd" "$modules/moddep.lst"; do
  if [ ! -f "$f" ]; then
    echo "make-grub: no such file: $f" >&2
    exit 2
  fi
done
if [[ $cmdline == *$'\n'* ]]; then
  echo "make-grub: the command line must be a single line" >&2
  exit 2
fi

mkdir -p "$outdir"
work=$(mktemp -d)
disk="$outdir/grub-disk.tar.tmp.$$" image="$outdir/grub.efi.tmp.$$"
trap 'rm -rf "$work" "$disk" "$image"' EXIT

# The RAM disk. Owner, modes and dates are fixed, and the files are named in sorted order.
mkdir "$work/disk" "$work/disk/bootsim"
case ${GRUB_KERNEL_COMMAND:=linuxefi} in
  linuxefi) initrd_command=initrdefi ;;
  linux) initrd_command=initrd ;;
  *) echo "make-grub: GRUB_KERNEL_COMMAND is linuxefi or linux" >&2; exit 2 ;;
esac
printf 'set timeout=0\n%s /bootsim/vmlinuz %s\n%s /bootsim/initramfs.cpio\nboot\n' \
  "$GRUB_KERNEL_COMMAND" "$cmdline" "$initrd_command" >"$work/disk/bootsim/grub.cfg"
cp "$kernel" "$work/disk/bootsim/vmlinuz"
cp "$initrd" "$work/disk/bootsim/initramfs.cpio"
tar -cf "$disk" -C "$work/disk" --format=ustar --mtime=@0 --owner=0 --group=0 --numeric-owner \
  --mode=0644 bootsim/grub.cfg bootsim/initramfs.cpio bootsim/vmlinuz

# The built-in config. grub-mkstandalone stores it with its file date, hence the fixed one.
cat >"$work/grub.cfg" <<'EOF'
insmod tpm
insmod tar
search --no-floppy --file --set=root /bootsim/grub.cfg
configfile /bootsim/grub.cfg
EOF
touch -d @0 "$work/grub.cfg"
# No fonts, locales or themes: nothing here draws a menu.
grub-mkstandalone -O x86_64-efi -d "$modules" \
  --modules="tpm tar search search_fs_file configfile linuxefi normal" \
  --fonts= --locales= --themes= -o "$image" "boot/grub/grub.cfg=$work/grub.cfg"

# grub-mkstandalone copies the modules to a directory of its own and archives the copies, each
# with the time of the copy, in the order that directory lists them, which depends on the file
# system. The archive (ustar, uncompressed) lies whole inside the image: its entries are put in
# name order with the time 0 and their header checksums made again, in GRUB's format. Every entry
# keeps its size, so the archive keeps its place and length and nothing else in the image moves.
python3 - "$image" <<'EOF'
import re, sys

path = sys.argv[1]
image = bytearray(open(path, 'rb').read())

def octal_field(at, width):
    """Digit count and value of the octal number that starts the header field at AT."""
    digits = re.match(rb'[0-7]*', bytes(image[at:at + width])).end()
    return digits, int(image[at:at + digits] or b'0', 8)

def header_sum(at):
    return sum(image[at:at + 148]) + 8 * ord(' ') + sum(image[at + 156:at + 512])

def is_header(at):
    if at < 0 or image[at + 257:at + 263] != b'ustar\0':
        return False
    digits, stored = octal_field(at + 148, 8)
    return digits > 0 and stored == header_sum(at)

headers = [m.start() - 257 for m in re.finditer(rb'ustar\0', image) if is_header(m.start() - 257)]
if not headers:
    sys.exit('make-grub: no module archive in the image')
entries, at = [], headers[0]
while at in headers:
    size = octal_field(at + 124, 12)[1]
    end = at + 512 + (size + 511) // 512 * 512
    name = bytes(image[at:at + 100]).rstrip(b'\0')
    prefix = bytes(image[at + 345:at + 500]).rstrip(b'\0')
    entries.append((prefix + b'/' + name if prefix else name, bytes(image[at:end])))
    at = end
if len(entries) != len(headers) or image[at:at + 512] != bytes(512):
    sys.exit('make-grub: the module archive in the image is not laid out as expected')

at = headers[0]
for _, entry in sorted(entries):
    image[at:at + len(entry)] = entry
    digits = octal_field(at + 136, 12)[0]
    image[at + 136:at + 136 + digits] = b'0' * digits
    digits = octal_field(at + 148, 8)[0]
    image[at + 148:at + 148 + digits] = b'%0*o' % (digits, header_sum(at))
    at += len(entry)
open(path, 'wb').write(image)
EOF

mv -f "$disk" "$outdir/grub-disk.tar"
mv -f "$image" "$outdir/grub.efi"
