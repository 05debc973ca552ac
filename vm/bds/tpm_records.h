// The platform records that describe the TPM to tcg2-driver, as a platform's earlier phases and
// platform drivers publish them: the HOB list from the pre-DXE phase, the TPM device-information
// protocol, and the image-authority location that the image verifier updates per image.
#pragma once

#include "tcg2-driver/core/platform_records.h"
#include "uefi/system_table.h"
#include "vm/bds/config.h"

namespace vm {

// Installs the HOB list as a configuration table and the device-information protocol with the
// record the config asks for (TPM supported and enabled, the log mode, the requested banks),
// unless the config withholds the protocol.
EFI_STATUS InstallTpmRecords(EFI_SYSTEM_TABLE* SystemTable, const VM_CONFIG& Config, VOID* HobList);
// The record as the driver last handed it back through UpdateDeviceInfo.
const TPM_DEVICE_INFO& UpdatedDeviceInfo();
// The location installed as the IMAGE_AUTHORITY_LOCATION configuration table; the boot manager
// sets it before each image it measures.
IMAGE_AUTHORITY_LOCATION& ImageAuthorityLocation();

}  // namespace vm
