// The VM's ACPI tables (ACPI 6.5 chapter 5.2) for q35 with one processor: the root pointer
// (revision 2, no RSDT), an XSDT naming the FADT, the MADT and the TPM2 table; the FADT (ACPI 6.5
// layout) for the ICH9 power management block at 0x400, with the FACS and the DSDT compiled from
// vm/acpi/dsdt.asl. They lie in ACPI reclaim memory below 4 GiB (the FACS in ACPI NVS memory),
// the root pointer is published under EFI_ACPI_20_TABLE_GUID, and EFI_ACPI_SDT_PROTOCOL (PI
// volume 5) lists them.
#pragma once

#include "uefi/system_table.h"
#include "uefi/uefi_types.h"

namespace vm {

// Builds and publishes the tables with the system table's boot services only: the SDT protocol
// first, then the root pointer, so that whoever the configuration table's update wakes finds
// both. TpmCrb tells which interface the TPM2 table announces: the command response buffer, or
// else the FIFO interface. GetAcpiTable lists the FADT (index 0), the DSDT (index 1), the MADT
// and the TPM2 table with table keys 1 to 4; the protocol's other operations answer
// EFI_UNSUPPORTED. EFI_OUT_OF_RESOURCES when no pages below 4 GiB are left; a failing install's
// status otherwise.
EFI_STATUS InstallAcpiTables(EFI_SYSTEM_TABLE* SystemTable, BOOLEAN TpmCrb);

// The value of an integer the DSDT declares at its root (after the TPM driver has patched it),
// FALSE when it declares none in a form read here.
BOOLEAN ReadDsdtInteger(const char* Name, UINT64* Value);
// TRUE while the DSDT's bytes sum to 0.
BOOLEAN DsdtChecksumValid();

}  // namespace vm
