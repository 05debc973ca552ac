// ResetSystem (UEFI 2.10 section 8.5.1): the reset-system event group first, then the platform's
// reset.
#pragma once

#include "uefi/system_table.h"

namespace vm::dxe {

VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);

}  // namespace vm::dxe
