// The EFI_TCG2_PROTOCOL operations for boot managers and loaders: capability, event log and
// its TCG 1.2-format view, and hash-log-extend.
#pragma once

#include "tcg2-driver/core/protocols.h"

inline constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010;
inline constexpr UINT32 TCG2_EVENT_HEADER_BYTES = sizeof(EFI_TCG2_EVENT_HEADER);  // 14, whatever HeaderSize says

EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                              BOOLEAN* EventLogTruncated);
EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                     UINT64 DataToHashLen, EFI_TCG2_EVENT* Event);

// Rebuilds the TCG 1.2-format view of the log in Log12Area; returns the start of its last entry
// (Log12Area when there is none). An entry that cannot be converted (an algorithm outside the bank
// table) or does not fit the area ends the view at the entry before it, and *Complete is FALSE.
UINT8* BuildTcg12LogView(BOOLEAN* Complete);
