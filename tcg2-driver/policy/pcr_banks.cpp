#include "tcg2-driver/policy/pcr_banks.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/lib/mem.h"

// Bank discovery needs the TPM commands; until they are connected no bank is known.
EFI_STATUS PublishPcrBanks() { return EFI_SUCCESS; }

EFI_STATUS EFIAPI AllocatePcrBanks(UINT32, UINT32, UINT32, UINT32*) { return EFI_UNSUPPORTED; }

VOID ApplyPcrBankPolicy(TPM_DEVICE_INFO* DeviceInfo, TPM_DEVICE_INFO_PROTOCOL*) {
  WriteUnaligned32(reinterpret_cast<UINT8*>(DeviceInfo) + offsetof(TPM_DEVICE_INFO, PcrBanks),
                   DriverState.ActivePcrBanks);
}
