// The VM's ACPI tables (ACPI 6.5 chapter 5.2): the root pointer (revision 2), an XSDT naming the
// FADT, the FADT (ACPI 6.5 layout; DSDT and X_DSDT both at the DSDT; the q35 PM timer at port
// 0x408, 24 bits wide) and the DSDT compiled from vm/acpi/dsdt.asl. They lie in ACPI reclaim
// memory below 4 GiB, the root pointer is published under EFI_ACPI_20_TABLE_GUID, and
// EFI_ACPI_SDT_PROTOCOL (PI volume 5) lists them.
#pragma once

#include "uefi/system_table.h"
#include "uefi/uefi_types.h"

namespace vm {

// Builds and publishes the tables with the system table's boot services only: the SDT protocol
// first, then the root pointer, so that whoever the configuration table's update wakes finds
// both. GetAcpiTable lists the FADT (index 0) and the DSDT (index 1) with table keys 1 and 2;
// the protocol's other operations answer EFI_UNSUPPORTED. EFI_OUT_OF_RESOURCES when no pages
// below 4 GiB are left; a failing install's status otherwise.
EFI_STATUS InstallAcpiTables(EFI_SYSTEM_TABLE* SystemTable);

// The value of an integer the DSDT declares at its root (after the TPM driver has patched it),
// FALSE when it declares none in a form read here.
BOOLEAN ReadDsdtInteger(const char* Name, UINT64* Value);
// TRUE while the DSDT's bytes sum to 0.
BOOLEAN DsdtChecksumValid();

}  // namespace vm
