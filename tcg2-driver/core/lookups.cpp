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

EFI_TCG2_PROTOCOL* LocateTcg2Protocol() {
  if (DriverState.Tcg2Protocol == nullptr) {
    VOID* tcg2 = nullptr;
    if (EFI_ERROR(DriverState.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2))) return nullptr;
    DriverState.Tcg2Protocol = static_cast<EFI_TCG2_PROTOCOL*>(tcg2);
  }
  return DriverState.Tcg2Protocol;
}

MEMORY_RANGE ReadMemoryDescriptor(const UINT8* Entry) {
  // Plain loads rather than CopyMem calls: the walks read many entries.
  MEMORY_RANGE range;
  __builtin_memcpy(&range.Type, Entry + offsetof(EFI_MEMORY_DESCRIPTOR, Type), sizeof(range.Type));
  __builtin_memcpy(&range.Start, Entry + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart), sizeof(range.Start));
  __builtin_memcpy(&range.Pages, Entry + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages), sizeof(range.Pages));
  return range;
}

EFI_STATUS FetchMemoryMap(UINT8** Map, UINTN* Count, UINTN* DescriptorSize) {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;
  *Map = nullptr;
  *Count = 0;
  // Probe for the size only; the status (normally EFI_BUFFER_TOO_SMALL) tells nothing more.
  UINT64 scratch = 0;
  UINTN mapSize = 1;
  UINTN mapKey = 0;
  UINT32 descriptorVersion = 0;
  *DescriptorSize = 0;
  bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(&scratch), &mapKey, DescriptorSize,
                   &descriptorVersion);
  // Room for the descriptors that the buffer's own allocation may add.
  mapSize += EFI_PAGE_SIZE;
  VOID* map = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, mapSize, &map);
  if (EFI_ERROR(status)) return status;
  *Map = static_cast<UINT8*>(map);
  status = bs->GetMemoryMap(&mapSize, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &mapKey, DescriptorSize,
                            &descriptorVersion);
  // Entries are DescriptorSize apart, which may exceed the structure as compiled here; a smaller
  // size (zero included) describes no map that can be walked.
  if (!EFI_ERROR(status) && *DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) status = EFI_UNSUPPORTED;
  if (!EFI_ERROR(status)) *Count = mapSize / *DescriptorSize;
  return status;
}
