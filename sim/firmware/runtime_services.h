// The runtime-services table of the simulated firmware, built like the boot-services table.
#pragma once

#include "uefi/system_table.h"

namespace sim {

void FillRuntimeServices(EFI_RUNTIME_SERVICES& Table);

}  // namespace sim
