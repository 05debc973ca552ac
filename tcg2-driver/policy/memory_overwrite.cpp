#include "tcg2-driver/policy/memory_overwrite.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/status_code.h"
#include "tcg2-driver/lib/mem.h"

VOID ProcessMemoryOverwriteRequest() {
  // A variable of any other size than one byte fails the read and counts as no request.
  UINT8 request = 0;
  UINTN size = sizeof(request);
  if (EFI_ERROR(DriverState.RuntimeServices->GetVariable(MEMORY_OVERWRITE_REQUEST_VARIABLE,
                                                         &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, &request))) {
    return;
  }
  if ((request & MEMORY_OVERWRITE_CLEAR_REQUEST) == 0) return;

  if (EFI_ERROR(ClearSystemMemory())) {
    ReportDriverStatus(STATUS_TYPE_ERROR_MAJOR, STATUS_MEMORY_CLEAR_FAILED);
  } else {
    ReportDriverStatus(STATUS_TYPE_PROGRESS, STATUS_MEMORY_CLEARED);
  }
}

EFI_STATUS ClearSystemMemory() {
  EFI_BOOT_SERVICES* bs = DriverState.BootServices;

  // Probe for the size only; the status (normally EFI_BUFFER_TOO_SMALL) tells nothing more.
  UINT64 scratch = 0;
  UINTN mapSize = 1;
  UINTN mapKey = 0;
  UINTN descriptorSize = 0;
  UINT32 descriptorVersion = 0;
  bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(&scratch), &mapKey, &descriptorSize,
                   &descriptorVersion);
  mapSize += MEMORY_MAP_SLACK;

  VOID* map = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, mapSize, &map);
  if (EFI_ERROR(status)) return status;
  status = bs->GetMemoryMap(&mapSize, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &mapKey, &descriptorSize,
                            &descriptorVersion);

  // Entries are descriptorSize apart, which may exceed the structure as compiled here. A smaller
  // size (zero included) describes no map that can be walked: nothing is cleared then. The map
  // buffer, this driver and its stack are boot-services memory and are never cleared.
  if (!EFI_ERROR(status) && descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) status = EFI_UNSUPPORTED;
  const UINT8* entry = static_cast<const UINT8*>(map);
  const UINTN count = EFI_ERROR(status) ? 0 : mapSize / descriptorSize;
  for (UINTN i = 0; i < count; ++i, entry += descriptorSize) {
    const UINT32 type = ReadUnaligned32(entry + offsetof(EFI_MEMORY_DESCRIPTOR, Type));
    const UINT64 start = ReadUnaligned64(entry + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
    const UINT64 pages = ReadUnaligned64(entry + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages));
    if (MemoryTypeIsCleared(type) && pages != 0) {
      ZeroMem(reinterpret_cast<VOID*>(static_cast<UINTN>(start)), pages * EFI_PAGE_SIZE);
    }
  }

  bs->FreePool(map);
  return status;
}
