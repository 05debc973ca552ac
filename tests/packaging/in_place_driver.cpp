// A driver image laid out in its file as in memory (file alignment = section alignment = 4 KiB),
// so that it could run where it lies: packed, its data must start on a 4 KiB boundary.
#include "uefi/uefi_types.h"

extern "C" EFI_STATUS EFIAPI InPlaceDriverEntryPoint(EFI_HANDLE, VOID*) { return EFI_SUCCESS; }
