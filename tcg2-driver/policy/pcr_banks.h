// PCR bank discovery, publication and allocation.
#pragma once

#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"

EFI_STATUS PublishPcrBanks();
EFI_STATUS EFIAPI AllocatePcrBanks(UINT32 RequestedBanks, UINT32 ActiveBanks, UINT32 SupportedBanks,
                                   UINT32* ResponseCode);
// May not return (cold reset). When it returns, DeviceInfo->PcrBanks equals ActivePcrBanks.
VOID ApplyPcrBankPolicy(TPM_DEVICE_INFO* DeviceInfo, TPM_DEVICE_INFO_PROTOCOL* DeviceInfoProtocol);
