// A read-only RAM disk for an OS loader that reads its files from a block device: a handle with
// a RAM disk device path and EFI_BLOCK_IO_PROTOCOL over a disk image in memory, in 512-byte
// blocks.
#pragma once

#include "uefi/block_io.h"
#include "uefi/system_table.h"

namespace vm {

inline constexpr UINT32 RAM_DISK_BLOCK_SIZE = 512;

// Installs the disk for Size bytes at Image (a whole number of blocks), which must stay in place
// while the loader reads them.
EFI_STATUS InstallRamDisk(EFI_BOOT_SERVICES* BootServices, const VOID* Image, UINTN Size);

}  // namespace vm
