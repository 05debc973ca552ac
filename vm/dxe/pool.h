// Pool memory (UEFI 2.10 section 7.2, AllocatePool/FreePool) on top of the page allocator.
#pragma once

#include "uefi/system_table.h"

namespace vm::dxe {

void PoolInit();

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFI_STATUS EFIAPI FreePool(VOID* Buffer);

// Zeroed pool of the core's own records; nullptr when memory is exhausted.
VOID* AllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size);

}  // namespace vm::dxe
