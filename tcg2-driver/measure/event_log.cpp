#include "tcg2-driver/measure/event_log.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/lib/mem.h"

EFI_STATUS ImportPeiEventLog() {
  const EFI_SYSTEM_TABLE* st = DriverState.SystemTable;
  auto* data =
      static_cast<UINT8*>(FindGuidHobData(st->NumberOfTableEntries, st->ConfigurationTable, &PEI_EVENT_LOG_HOB_GUID));
  if (data == nullptr) return EFI_NOT_FOUND;
  WriteUnaligned32(data + offsetof(PEI_EVENT_LOG_HOB, AreaLength), EVENT_LOG_AREA_SIZE);
  UINT32 length = ReadUnaligned32(data + offsetof(PEI_EVENT_LOG_HOB, LogLength));
  // A pre-DXE log longer than the area keeps what fits; the log is then full.
  if (length > EVENT_LOG_AREA_SIZE) {
    length = EVENT_LOG_AREA_SIZE;
    DriverState.LogFull = TRUE;
  }
  CopyMem(DriverState.LogArea, data + sizeof(PEI_EVENT_LOG_HOB), length);
  DriverState.LogNext = DriverState.LogArea + length;
  DriverState.LastEntry = nullptr;
  return EFI_SUCCESS;
}

// Logging arrives with the event-log store; until then no event is logged or extended.
EFI_STATUS EFIAPI LogAndExtend(EFI_TCG2_PROTOCOL*, UINT8*, UINT64, UINT64, LOG_EVENT_HEADER*, UINT8*) {
  return EFI_UNSUPPORTED;
}
