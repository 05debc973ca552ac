// The measured-boot event log: import of the pre-DXE log and logging of new events.
#pragma once

#include "tcg2-driver/core/protocols.h"

inline constexpr UINTN EVENT_LOG_AREA_SIZE = 0x10000;
inline constexpr UINTN FINAL_EVENTS_HEADER_SIZE = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001;

EFI_STATUS ImportPeiEventLog();

// Fills Header's digest list for the logging banks (fixed at the first call) from the data;
// EFI_DEVICE_ERROR when a bank's digest could not be computed (listed as zeros).
EFI_STATUS DigestEventData(LOG_EVENT_HEADER* Header, UINT8* Data, UINT64 DataLength);

EFI_STATUS EFIAPI LogAndExtend(EFI_TCG2_PROTOCOL* This, UINT8* DataToHash, UINT64 Flags, UINT64 DataToHashLen,
                               LOG_EVENT_HEADER* NewEventHdr, UINT8* NewEventData);
