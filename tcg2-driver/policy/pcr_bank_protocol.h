// The PCR bank operations of EFI_TCG2_PROTOCOL (GetActivePcrBanks, SetActivePcrBanks,
// GetResultOfSetActivePcrBanks). Bank changes are queued for the platform's physical-presence
// handler (operation 23, Set PCR Banks) and their results read back.
#pragma once

#include "tcg2-driver/core/protocols.h"

// PPI_REQUEST_RECORD: six little-endian words shared with the physical-presence handler.
struct PPI_REQUEST_RECORD {
  UINT32 Request;
  UINT32 LastRequest;
  UINT32 OperationResult;
  UINT32 Reserved1;
  UINT32 Reserved2;
  UINT32 RequestParameter;
};
static_assert(sizeof(PPI_REQUEST_RECORD) == 24);

inline constexpr UINT32 PPI_OPERATION_SET_PCR_BANKS = 23;
inline constexpr EFI_GUID PPI_VARIABLE_GUID = {0xA8A2093B, 0xFEFA, 0x43C1, {0x8E, 0x62, 0xCE, 0x52, 0x68, 0x47, 0x26, 0x5E}};
inline constexpr CHAR16 PPI_RESULT_VARIABLE[] = u"QELTCGPPIVAR";
inline constexpr CHAR16 PPI_REQUEST_VARIABLE[] = u"QELTCGPPIVAR2";

EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent, UINT32* Response);
