// Lookups of platform data: GUID HOBs, configuration tables, the memory map, TPM presence and type.
#pragma once

#include "uefi/system_table.h"

struct EFI_TCG2_PROTOCOL;

// Data of the first GUID-extension HOB named Name whose data holds at least RecordSize bytes (a
// shorter one counts as absent), searching the HOB lists of the configuration table from its
// last entry to its first; its data size (HobLength less the GUID HOB header) in *DataSize.
// nullptr when none matches.
VOID* FindGuidHobData(UINTN TableCount, EFI_CONFIGURATION_TABLE* Table, const EFI_GUID* Name, UINTN RecordSize,
                      UINTN* DataSize);

// VendorTable of the first configuration-table entry with the GUID; EFI_NOT_FOUND (and nullptr
// stored) when there is none.
EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table);

// One entry of the memory map, read from its place in the map (entries need not be aligned).
struct MEMORY_RANGE {
  UINT32 Type;
  UINT64 Start;
  UINT64 Pages;
};
MEMORY_RANGE ReadMemoryDescriptor(const UINT8* Entry);

// The current memory map, in a pool buffer the caller frees with FreePool (*Map NULL when the
// allocation failed): *Count entries, *DescriptorSize bytes apart. The status of the allocation
// or of GetMemoryMap, or EFI_UNSUPPORTED for entries smaller than EFI_MEMORY_DESCRIPTOR (a map
// that cannot be walked); *Count is 0 on any error.
EFI_STATUS FetchMemoryMap(UINT8** Map, UINTN* Count, UINTN* DescriptorSize);

// TRUE when the TPM information HOB exists and reports a TPM; refreshes TpmHobData, HobWord1
// and HobWord2 of the driver state.
BOOLEAN DetectTpmFromHob();

// TpmType of the device-information protocol, read afresh; 0 when the protocol is missing.
UINT8 GetTpmType();

// The installed EFI_TCG2_PROTOCOL, located on first use and kept in DriverState.Tcg2Protocol;
// nullptr while none is installed.
EFI_TCG2_PROTOCOL* LocateTcg2Protocol();
