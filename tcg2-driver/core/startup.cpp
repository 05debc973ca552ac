#include "tcg2-driver/core/startup.h"

#include "tcg2-driver/core/driver_state.h"

extern "C" EFI_STATUS EFIAPI Tcg2DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  DriverState.ImageHandle = ImageHandle;
  DriverState.SystemTable = SystemTable;
  DriverState.BootServices = SystemTable->BootServices;
  DriverState.RuntimeServices = SystemTable->RuntimeServices;
  return Tcg2DriverStartup(ImageHandle, SystemTable);
}

EFI_STATUS Tcg2DriverStartup(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
