// Image entry point of the board configuration driver.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI BoardConfigDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
