// The EFI_TCG2_PROTOCOL operations for boot managers and loaders.
#pragma once

#include "tcg2-driver/core/protocols.h"

EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                              BOOLEAN* EventLogTruncated);
EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                     UINT64 DataToHashLen, EFI_TCG2_EVENT* Event);
