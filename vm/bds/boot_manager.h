// The boot manager's part of a measured boot, after the drivers have started: ready-to-boot, the
// separators, the images of the boot option measured through the driver's image-measurement
// protocol, the actions around starting the option, the loader taking the event log; then the
// log, the final-events table and the PCRs go to the host (vm_protocol.h).
#pragma once

#include "uefi/system_table.h"
#include "vm/bds/config.h"

namespace vm {

// NULL when the sequence ran (each call's result is reported, failed or not), else why it
// could not go on.
const char* RunBootManager(EFI_SYSTEM_TABLE* SystemTable, const VM_CONFIG& Config, UINT32 ActiveBanks);

}  // namespace vm
