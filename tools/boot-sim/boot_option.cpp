// The boot option of boot-sim's measured boot: the smallest UEFI application, which the boot
// manager's images include by default. It returns to the boot manager at once, so that on a real
// platform it can stand for the operating system's loader in a measured-boot trial.
#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI BootOptionEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
