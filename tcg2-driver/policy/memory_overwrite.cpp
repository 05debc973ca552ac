#include "tcg2-driver/policy/memory_overwrite.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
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
  // The map buffer, this driver and its stack are boot-services memory and are never cleared.
  UINT8* map = nullptr;
  UINTN count = 0;
  UINTN descriptorSize = 0;
  const EFI_STATUS status = FetchMemoryMap(&map, &count, &descriptorSize);
  const UINT8* entry = map;
  for (UINTN i = 0; i < count; ++i, entry += descriptorSize) {
    const MEMORY_RANGE range = ReadMemoryDescriptor(entry);
    if (MemoryTypeIsCleared(range.Type) && range.Pages != 0) {
      ZeroMem(reinterpret_cast<VOID*>(static_cast<UINTN>(range.Start)), range.Pages * EFI_PAGE_SIZE);
    }
  }
  if (map != nullptr) DriverState.BootServices->FreePool(map);
  return status;
}
