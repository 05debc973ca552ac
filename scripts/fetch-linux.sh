#!/usr/bin/env bash
# Fetches Debian's Linux kernel (the package linux-image-amd64 depends on today) and busybox-static
# for the Linux boots in QEMU, and builds the initramfs that reports what Linux saw. The packages
# are downloaded and unpacked, never installed; what is kept lives in a cache outside the work
# tree, shared by every clone on this machine:
#   ${BOOTSIM_CACHE:-/var/cache/boot-sim}/linux/VERSION/{vmlinuz,config,package}
#   ${BOOTSIM_CACHE:-/var/cache/boot-sim}/busybox/VERSION/{busybox,package}
# (VERSION the Debian package version, "package" its name and version). DEST (default
# build/default/linux) then gets vmlinuz (an unmodified copy), kernel-version, initramfs.cpio and
# the loaders that boot them: uki.efi (scripts/make-uki.sh), grub.efi and grub-disk.tar
# (scripts/make-grub.sh).
# Nothing is downloaded when the cache holds what apt resolves to. Without network and without a
# cached copy it says so and exits 0: the tests then skip the Linux boots.
# usage: fetch-linux.sh [DEST]
set -euo pipefail
cd "$(dirname "$0")/.."

dest="${1:-build/default/linux}"
cache="${BOOTSIM_CACHE:-/var/cache/boot-sim}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod a+rwx "$work"  # apt's download user writes here

if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  if ! { $SUDO mkdir -p "$cache" && $SUDO chown "$(id -u):$(id -g)" "$cache"; }; then
    echo "fetch-linux: cannot write to $cache; set BOOTSIM_CACHE to a directory of yours" >&2
    exit 1
  fi
fi

# apt-cache with a binary cache of the lists in the work directory: this machine's apt keeps none,
# and without one each call parses every list again (over a second).
apt_cache() { apt-cache -o Dir::Cache::pkgcache="$work/pkgcache.bin" "$@"; }

# "PACKAGE VERSION" that apt would download now, or nothing when the lists do not know it.
candidate() {
  local version
  version=$(apt_cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  if [ -n "$version" ] && [ "$version" != "(none)" ]; then echo "$1 $version"; fi
}
resolve_linux() {
  local package
  package=$(apt_cache depends linux-image-amd64 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[^ <>]*\)$/\1/p' | head -n 1)
  if [ -n "$package" ]; then candidate "$package"; fi
}
resolve_busybox() { candidate busybox-static; }

# Whether cache entry KIND/VERSION is complete (entries appear whole, by rename).
cached() { [ -f "$cache/$1/$2/package" ]; }

# The newest version of KIND in the cache, or nothing.
newest_cached() {
  local best="" entry version
  for entry in "$cache/$1"/*/package; do
    [ -f "$entry" ] || continue
    version=$(basename "$(dirname "$entry")")
    if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then best=$version; fi
  done
  echo "$best"
}

# Downloads PACKAGE=VERSION and keeps FILES (each a path inside the package, a colon and the name
# to keep it under) as cache entry KIND/VERSION. Runs in a condition, so every step is checked.
download() {
  local kind=$1 package=$2 version=$3
  shift 3
  local dir="$work/$kind" deb spec paths=()
  rm -rf "$dir" && mkdir -p "$dir/root" && chmod a+rwx "$dir" || return 1
  (cd "$dir" && apt-get download -qq "$package=$version") >/dev/null 2>&1 || return 1
  deb=$(ls "$dir"/*.deb) || return 1
  # Only the files kept are unpacked: the kernel package also holds some 400 MB of modules.
  for spec in "$@"; do paths+=("./${spec%%:*}"); done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir/root" "${paths[@]}" || return 1
  local entry="$cache/$kind/.new.$$"
  rm -rf "$entry" && mkdir -p "$entry" || return 1
  for spec in "$@"; do cp "$dir/root/${spec%%:*}" "$entry/${spec##*:}" || return 1; done
  echo "$package $(dpkg-deb -f "$deb" Version)" >"$entry/package" || return 1
  # A run in another clone may have stored the same version meanwhile; either copy will do.
  mv -T "$entry" "$cache/$kind/$version" 2>/dev/null || rm -rf "$entry"
  cached "$kind" "$version"
}

# Makes sure the cache holds KIND as resolved ("PACKAGE VERSION"); fails when there is nothing
# resolved or it cannot be fetched.
fetch() {
  local kind=$1 resolved=$2 package version
  [ -n "$resolved" ] || return 1
  read -r package version <<<"$resolved"
  if cached "$kind" "$version"; then return 0; fi
  echo "fetch-linux: downloading $package $version" >&2
  case $kind in
    linux)
      local release=${package#linux-image-}
      download linux "$package" "$version" "boot/vmlinuz-$release:vmlinuz" "boot/config-$release:config" ;;
    busybox)
      download busybox "$package" "$version" "bin/busybox:busybox" ;;
  esac
}

updated=0
declare -A chosen
for kind in linux busybox; do
  # Stale lists resolve to nothing or to a version the archive no longer has: update them once.
  resolved=$("resolve_$kind")
  if ! fetch "$kind" "$resolved" && [ $updated -eq 0 ]; then
    updated=1
    $SUDO apt-get update -qq >/dev/null 2>&1 || true
    rm -f "$work/pkgcache.bin"
    resolved=$("resolve_$kind")
    fetch "$kind" "$resolved" || true
  fi
  v=${resolved#* }
  if [ -z "$resolved" ] || ! cached "$kind" "$v"; then
    v=$(newest_cached "$kind")
    if [ -z "$v" ]; then
      echo "fetch-linux: cannot download the $kind package and none is cached in $cache;" \
           "the tests skip the Linux boots" >&2
      exit 0
    fi
    echo "fetch-linux: cannot download the $kind package; using the cached $v" >&2
  fi
  chosen[$kind]=$v
done

linux="$cache/linux/${chosen[linux]}"
busybox="$cache/busybox/${chosen[busybox]}/busybox"
mkdir -p "$dest"
# Replaced only when different, so that a run with nothing new leaves DEST untouched.
changed=0
update() {
  if ! cmp -s "$1" "$2"; then cp "$1" "$2.tmp" && mv -f "$2.tmp" "$2" && changed=1; fi
}
update "$linux/vmlinuz" "$dest/vmlinuz"
update "$linux/package" "$dest/kernel-version"
bash scripts/make-initramfs.sh "$busybox" "$work/initramfs.cpio"
update "$work/initramfs.cpio" "$dest/initramfs.cpio"

# The same kernel, initramfs and command line as a unified kernel image and as a GRUB boot. When a
# tool is missing the output is left out (and removed from DEST), and the tests skip that boot.
cmdline="console=ttyS0 efi=noruntime bootsim.marker=1 bootsim.end=reboot"
printf '%s' "$cmdline" >"$work/cmdline"
printf 'NAME="boot-sim"\nID=bootsim\nVERSION_ID=1\nPRETTY_NAME="boot-sim test UKI"\n' \
  >"$work/os-release"
# Removes the outputs of a loader that cannot be built.
drop() {
  local f
  for f in "$@"; do
    if [ -e "$dest/$f" ]; then rm -f "$dest/$f" && changed=1; fi
  done
}
if [ -f "${UKI_STUB:-/usr/lib/systemd/boot/efi/linuxx64.efi.stub}" ]; then
  bash scripts/make-uki.sh "$dest/vmlinuz" "$dest/initramfs.cpio" "$work/cmdline" \
    "$work/os-release" "$work/uki.efi"
  update "$work/uki.efi" "$dest/uki.efi"
else
  echo "fetch-linux: no systemd EFI stub (package systemd-boot-efi): no uki.efi" >&2
  drop uki.efi
fi
if command -v grub-mkstandalone >/dev/null && [ -f /usr/lib/grub/x86_64-efi/moddep.lst ]; then
  bash scripts/make-grub.sh "$dest/vmlinuz" "$dest/initramfs.cpio" "$cmdline" "$work/grub"
  update "$work/grub/grub.efi" "$dest/grub.efi"
  update "$work/grub/grub-disk.tar" "$dest/grub-disk.tar"
else
  echo "fetch-linux: no grub-mkstandalone or no GRUB for x86_64-efi (packages grub-common," \
       "grub-efi-amd64-bin): no grub.efi" >&2
  drop grub.efi grub-disk.tar
fi
if [ $changed -eq 1 ]; then
  echo "fetch-linux: $(cat "$dest/kernel-version") and busybox ${chosen[busybox]} in $dest"
fi
