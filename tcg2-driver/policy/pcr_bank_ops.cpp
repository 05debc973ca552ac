#include "tcg2-driver/policy/pcr_bank_ops.h"

#include "tcg2-driver/core/driver_state.h"

EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks) {
  if (This == nullptr || ActivePcrBanks == nullptr) return EFI_INVALID_PARAMETER;
  *ActivePcrBanks = DriverState.ActivePcrBanks;
  return EFI_SUCCESS;
}

// Bank requests for the physical-presence handler arrive with the bank operations.
EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL*, UINT32*, UINT32*) { return EFI_UNSUPPORTED; }
