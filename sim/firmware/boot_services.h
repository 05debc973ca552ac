// The boot-services table of the simulated firmware: EFIAPI entry points in the standard slot
// order that count the call, apply injected faults and serve it from the current platform.
// Slots that the platform does not implement return EFI_UNSUPPORTED.
#pragma once

#include "uefi/system_table.h"

namespace sim {

void FillBootServices(EFI_BOOT_SERVICES& Table);

}  // namespace sim
