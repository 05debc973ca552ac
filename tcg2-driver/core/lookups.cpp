#include "tcg2-driver/core/lookups.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/lib/mem.h"
#include "uefi/hob.h"

namespace {

// Walks one HOB list to its end-of-list HOB; returns the data of the first match whose data
// holds RecordSize bytes, with that data's size in *DataSize.
VOID* FindGuidHobInList(UINT8* Hob, const EFI_GUID* Name, UINTN RecordSize, UINTN* DataSize) {
  for (;;) {
    const UINT16 type = ReadUnaligned16(Hob);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length too short to step over the header would never end the walk: treat it as the end.
    const UINT16 length = ReadUnaligned16(Hob + 2);
    if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    // A GUID HOB too short for the record read from it counts as absent.
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE) + RecordSize &&
        CompareMem(Hob + offsetof(EFI_HOB_GUID_TYPE, Name), Name, sizeof(EFI_GUID)) == 0) {
      *DataSize = length - sizeof(EFI_HOB_GUID_TYPE);
      return Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    Hob += length;
  }
}

}  // namespace

VOID* FindGuidHobData(UINTN TableCount, EFI_CONFIGURATION_TABLE* Table, const EFI_GUID* Name, UINTN RecordSize,
                      UINTN* DataSize) {
  for (UINTN i = TableCount; i > 0; --i) {
    EFI_CONFIGURATION_TABLE& entry = Table[i - 1];
    if (!GuidEquals(entry.VendorGuid, EFI_HOB_LIST_GUID)) continue;
    VOID* data = FindGuidHobInList(static_cast<UINT8*>(entry.VendorTable), Name, RecordSize, DataSize);
    if (data != nullptr) return data;
  }
  return nullptr;
}

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table) {
  const EFI_SYSTEM_TABLE* st = DriverState.SystemTable;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (CompareMem(&st->ConfigurationTable[i].VendorGuid, Guid, sizeof(EFI_GUID)) == 0) {
      *Table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  *Table = nullptr;
  return EFI_NOT_FOUND;
}

BOOLEAN DetectTpmFromHob() {
  const EFI_SYSTEM_TABLE* st = DriverState.SystemTable;
  UINTN size = 0;
  auto* data = static_cast<UINT8*>(
      FindGuidHobData(st->NumberOfTableEntries, st->ConfigurationTable, &TPM_INFO_HOB_GUID, sizeof(TPM_INFO_HOB), &size));
  DriverState.TpmHobData = data;
  if (data == nullptr) return FALSE;
  DriverState.HobWord1 = ReadUnaligned32(data + offsetof(TPM_INFO_HOB, HobWord1));
  DriverState.HobWord2 = ReadUnaligned32(data + offsetof(TPM_INFO_HOB, HobWord2));
  return data[offsetof(TPM_INFO_HOB, Present)] == 1 ? TRUE : FALSE;
}

UINT8 GetTpmType() {
  VOID* interface = nullptr;
  if (EFI_ERROR(DriverState.BootServices->LocateProtocol(&TPM_DEVICE_INFO_PROTOCOL_GUID, nullptr, &interface))) {
    return 0;
  }
  return static_cast<TPM_DEVICE_INFO_PROTOCOL*>(interface)->Info.TpmType;
}
