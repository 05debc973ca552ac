// Image entry point and start-up sequence of the driver.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI Tcg2DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS Tcg2DriverStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
