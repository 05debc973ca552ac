// Measurement of the secure-boot authority of an application: the entry of the signature database
// "db" that admitted it, logged into PCR 7 as an EV_EFI_VARIABLE_AUTHORITY event (TCG PC Client
// Platform Firmware Profile, "Secure Boot Measurements"). The platform's image verifier names the
// entry through the IMAGE_AUTHORITY_LOCATION configuration table. Each distinct entry is logged
// once per boot, as long as the table of logged entries has room.
#pragma once

#include "uefi/uefi_types.h"

// Reads "db" and logs the entry the location table names. EFI_SUCCESS once the entry was handed
// on to logging (whatever logging answered); EFI_NOT_FOUND when "db" cannot be read, the table is
// missing or names bytes outside the "db" data (nothing logged); EFI_NOT_READY when the table
// names no entry; EFI_OUT_OF_RESOURCES when the "db" data cannot be buffered.
EFI_STATUS MeasureDbAuthority();

// Logs the Length bytes at Entry as the data of "db" in a UEFI_VARIABLE_DATA record, unless the
// same record was logged before in this boot. The status of HashLogExtendEvent; EFI_SUCCESS
// without logging for a repeat; EFI_NOT_FOUND without EFI_TCG2_PROTOCOL; EFI_OUT_OF_RESOURCES.
EFI_STATUS LogAuthorityEntry(UINTN Length, const UINT8* Entry);
