#include "board-config-driver/entry.h"

extern "C" EFI_STATUS EFIAPI BoardConfigDriverEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
