// The initrd handed to Linux's EFI stub without a file system: a handle with the Linux initrd
// media device path (a vendor media node, then the end node) and EFI_LOAD_FILE2_PROTOCOL, whose
// LoadFile copies the initrd into the caller's buffer.
#pragma once

#include "uefi/load_file.h"
#include "uefi/system_table.h"

namespace vm {

// Installs the handle for Size bytes at Initrd, which must stay in place until the OS takes them.
EFI_STATUS InstallLinuxInitrd(EFI_BOOT_SERVICES* BootServices, const VOID* Initrd, UINTN Size);

}  // namespace vm
