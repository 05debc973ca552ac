// The measured-boot event log: import of the pre-DXE log and logging of new events.
#pragma once

#include "tcg2-driver/core/protocols.h"

inline constexpr UINTN EVENT_LOG_AREA_SIZE = 0x10000;

EFI_STATUS ImportPeiEventLog();

EFI_STATUS EFIAPI LogAndExtend(EFI_TCG2_PROTOCOL* This, UINT8* DataToHash, UINT64 Flags, UINT64 DataToHashLen,
                               LOG_EVENT_HEADER* NewEventHdr, UINT8* NewEventData);
