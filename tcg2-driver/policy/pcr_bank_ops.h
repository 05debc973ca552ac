// The PCR bank operations of EFI_TCG2_PROTOCOL.
#pragma once

#include "tcg2-driver/core/protocols.h"

// Copies DriverState.ActivePcrBanks out; a null This or ActivePcrBanks returns
// EFI_INVALID_PARAMETER and writes nothing.
EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent, UINT32* Response);
