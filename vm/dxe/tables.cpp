// The system table, boot services and runtime services tables (UEFI 2.10 chapter 4) and the
// configuration tables the system table carries (section 7.5, InstallConfigurationTable).
#include "vm/dxe/crc32.h"
#include "vm/dxe/dxe_core.h"
#include "vm/dxe/events.h"
#include "vm/dxe/image_services.h"
#include "vm/dxe/memory.h"
#include "vm/dxe/misc_services.h"
#include "vm/dxe/pool.h"
#include "vm/dxe/protocols.h"
#include "vm/dxe/reset.h"
#include "vm/dxe/variables.h"

namespace vm {

namespace {

using namespace dxe;

// What UEFI wants in runtime memory: the system table, the runtime services and the vendor name.
struct RUNTIME_TABLES {
  // The system table, runtime services and vendor name share one runtime-services-data allocation,
  // so the pointers between them stay valid together.
  EFI_SYSTEM_TABLE System;
  EFI_RUNTIME_SERVICES Runtime;
  // Holds up to 16 UTF-16 units. The static_assert in DxeCoreStart checks that FIRMWARE_VENDOR, 12
  // units with its terminator, fits.
  CHAR16 Vendor[16];
};

constexpr CHAR16 FIRMWARE_VENDOR[] = u"VM firmware";
constexpr UINT32 FIRMWARE_REVISION = 0x00010000;
// Number of entries added each time the configuration table array fills: capacity goes 0, 8, 16,
// 24.
constexpr UINTN TABLE_GROWTH = 8;

struct TABLE_STATE {
  // Set only at the end of a successful DxeCoreStart; InstallConfigurationTable dereferences it
  // unchecked.
  EFI_SYSTEM_TABLE* System;
  // Capacity stays at or above NumberOfTableEntries. Growth happens only when the next index
  // equals it.
  UINTN Capacity;  // entries the configuration table array holds
};
// Cleared on each DxeCoreStart, so a new start begins with capacity 0 and no system table.
TABLE_STATE State;

template <typename... A>
EFI_STATUS EFIAPI Unsupported(A...) {
  return EFI_UNSUPPORTED;
}

// HeaderSize is set to the size of the whole table, so the CRC that UpdateCrc computes covers
// every service slot, not just the header.
void SetHeader(EFI_TABLE_HEADER* Header, UINT64 Signature, UINT32 Size) {
  *Header = EFI_TABLE_HEADER{Signature, EFI_2_70_SYSTEM_TABLE_REVISION, Size, 0, 0};
}

// The CRC field lies inside the range it covers, so it is zeroed first. Otherwise the stale value
// would feed into the new checksum. Call this only after every field of the table is final.
void UpdateCrc(EFI_TABLE_HEADER* Header) {
  Header->CRC32 = 0;
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

// Adds, replaces or (Table NULL) removes the entry of Guid; the array grows in steps and lives
// in runtime memory as UEFI requires. Every change signals the event group named by the GUID.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SYSTEM_TABLE* st = State.System;
  // A linear search by GUID: index ends at the matching entry or at NumberOfTableEntries when
  // there is none.
  UINTN index = 0;
  while (index < st->NumberOfTableEntries && !GuidEquals(st->ConfigurationTable[index].VendorGuid, *Guid)) ++index;

  if (Table == nullptr) {
    // Removing an absent GUID fails before the CRC update and the group signal, so no notification
    // goes out.
    if (index == st->NumberOfTableEntries) return EFI_NOT_FOUND;
    --st->NumberOfTableEntries;
    // Later entries shift down one place to keep the array dense and in order. The storage is kept
    // and the capacity stays the same.
    for (UINTN i = index; i < st->NumberOfTableEntries; ++i) st->ConfigurationTable[i] = st->ConfigurationTable[i + 1];
  } else if (index < st->NumberOfTableEntries) {
    st->ConfigurationTable[index].VendorTable = Table;
  } else {
    // For example, with 8 entries in a capacity of 8, index is 8, so a 16-entry array is allocated
    // and the 8 old entries are copied over.
    if (index == State.Capacity) {
      const UINTN capacity = State.Capacity + TABLE_GROWTH;
      VOID* grown = nullptr;
      // If allocation fails, the old array, its count and the capacity are all left unchanged.
      if (EFI_ERROR(AllocatePool(EfiRuntimeServicesData, capacity * sizeof(EFI_CONFIGURATION_TABLE), &grown))) {
        return EFI_OUT_OF_RESOURCES;
      }
      // The first growth starts from a null array, so there is nothing to copy or free.
      if (st->ConfigurationTable != nullptr) {
        __builtin_memcpy(grown, st->ConfigurationTable, index * sizeof(EFI_CONFIGURATION_TABLE));
        FreePool(st->ConfigurationTable);
      }
      st->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE*>(grown);
      State.Capacity = capacity;
    }
    st->ConfigurationTable[index] = EFI_CONFIGURATION_TABLE{*Guid, Table};
    ++st->NumberOfTableEntries;
  }
  // NumberOfTableEntries and ConfigurationTable live in the system table, so its CRC must be
  // recomputed after every change.
  UpdateCrc(&st->Hdr);
  // Every successful add, replace or remove signals the event group whose GUID matches the table's
  // GUID.
  DxeSignalEventGroup(Guid);
  return EFI_SUCCESS;
}

void FillBootServices(EFI_BOOT_SERVICES* bs) {
  SetHeader(&bs->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  bs->RaiseTPL = RaiseTPL;
  bs->RestoreTPL = RestoreTPL;
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = GetMemoryMap;
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
  bs->CreateEvent = CreateEvent;
  bs->SetTimer = SetTimer;
  bs->WaitForEvent = WaitForEvent;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  // Reserved is the only boot services slot left null; tables_test skips it when checking for
  // empty slots.
  bs->Reserved = nullptr;
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = LocateDevicePath;
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->LoadImage = LoadImage;
  bs->StartImage = StartImage;
  bs->Exit = Exit;
  bs->UnloadImage = UnloadImage;
  bs->ExitBootServices = ExitBootServices;
  bs->GetNextMonotonicCount = GetNextMonotonicCount;
  bs->Stall = Stall;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  // Unsupported fills the driver-model and query slots that the core does not offer, so callers
  // get EFI_UNSUPPORTED rather than a null call.
  bs->ConnectController = Unsupported;
  bs->DisconnectController = Unsupported;
  bs->OpenProtocol = OpenProtocol;
  bs->CloseProtocol = CloseProtocol;
  bs->OpenProtocolInformation = Unsupported;
  bs->ProtocolsPerHandle = Unsupported;
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  bs->CreateEventEx = CreateEventEx;
  // The CRC is computed last, after every slot is set, since it covers the whole table.
  UpdateCrc(&bs->Hdr);
}

void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt) {
  SetHeader(&rt->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  // The time, virtual-address, capsule and high-count services answer EFI_UNSUPPORTED; variables
  // and ResetSystem are real.
  rt->GetTime = Unsupported;
  rt->SetTime = Unsupported;
  rt->GetWakeupTime = Unsupported;
  rt->SetWakeupTime = Unsupported;
  rt->SetVirtualAddressMap = Unsupported;
  rt->ConvertPointer = Unsupported;
  rt->GetVariable = GetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->SetVariable = SetVariable;
  rt->GetNextHighMonotonicCount = Unsupported;
  rt->ResetSystem = ResetSystem;
  rt->UpdateCapsule = Unsupported;
  rt->QueryCapsuleCapabilities = Unsupported;
  rt->QueryVariableInfo = QueryVariableInfo;
  UpdateCrc(&rt->Hdr);
}

}  // namespace

// Brings up the core in order: memory ranges, pool, events, protocols and miscellaneous services,
// then the persistent variable store. It then allocates and fills the tables and finally
// initialises images with the finished system table. It returns null if any step fails.
EFI_SYSTEM_TABLE* DxeCoreStart(UINT64 FreeStart, UINT64 FreeEnd, VOID* Persistent, UINTN PersistentSize) {
  State = TABLE_STATE{};
  if (!MemoryInit(FreeStart, FreeEnd)) return nullptr;
  PoolInit();
  EventsInit();
  ProtocolsInit();
  MiscInit();
  if (!VariablesAttach(Persistent, PersistentSize)) return nullptr;

  // The boot services table goes in boot-services data, while the runtime part goes in
  // runtime-services data, as the memory-type checks in tables_test expect.
  auto* runtime = static_cast<RUNTIME_TABLES*>(AllocateZeroPool(EfiRuntimeServicesData, sizeof(RUNTIME_TABLES)));
  auto* bs = static_cast<EFI_BOOT_SERVICES*>(AllocateZeroPool(EfiBootServicesData, sizeof(EFI_BOOT_SERVICES)));
  if (runtime == nullptr || bs == nullptr) return nullptr;
  FillBootServices(bs);
  FillRuntimeServices(&runtime->Runtime);
  static_assert(sizeof(FIRMWARE_VENDOR) <= sizeof(runtime->Vendor));
  __builtin_memcpy(runtime->Vendor, FIRMWARE_VENDOR, sizeof(FIRMWARE_VENDOR));

  EFI_SYSTEM_TABLE* st = &runtime->System;
  SetHeader(&st->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
  st->FirmwareVendor = runtime->Vendor;
  st->FirmwareRevision = FIRMWARE_REVISION;
  st->RuntimeServices = &runtime->Runtime;
  st->BootServices = bs;
  // The system table's CRC is taken once its header, vendor, revision and both service pointers
  // are set.
  UpdateCrc(&st->Hdr);
  // State.System is set here, before ImagesInit, so configuration table installs during image
  // setup find the table.
  State.System = st;
  if (ImagesInit(st) != EFI_SUCCESS) return nullptr;
  return st;
}

}  // namespace vm
