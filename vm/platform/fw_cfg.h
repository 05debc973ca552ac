// QEMU's firmware configuration device (selector port 0x510, data port 0x511): the RAM size and
// the files the host passes with -fw_cfg name=opt/...,file=...
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

struct FW_CFG_FILE {
  UINT32 Size;
  UINT16 Select;
};

// TRUE when the device answers with its signature "QEMU".
BOOLEAN FwCfgPresent();
// Bytes of RAM the machine has (below and above 4 GiB together).
UINT64 FwCfgRamSize();
// Looks a file up by its full name ("opt/..."); FALSE when there is none.
BOOLEAN FwCfgFindFile(const char* Name, FW_CFG_FILE* File);
// Reads the first Length bytes of an item.
void FwCfgRead(UINT16 Select, void* Buffer, UINTN Length);

}  // namespace vm
