// PCR bank discovery, publication in PCRBitmap, and allocation of the requested banks with the
// cold reset that makes a new allocation take effect.
#pragma once

#include "tcg2-driver/core/platform_records.h"
#include "tcg2-driver/core/protocols.h"

// PCR_BITMAP_RECORD: supported banks, active banks, 0, and the two TPM information HOB words.
struct PCR_BITMAP_RECORD {
  UINT32 SupportedBanks;
  UINT32 ActiveBanks;
  UINT32 Reserved;
  UINT32 HobWord1;
  UINT32 HobWord2;
};
static_assert(sizeof(PCR_BITMAP_RECORD) == 20);

inline constexpr EFI_GUID PCR_BANK_VARIABLE_GUID = {0x70FFF0FF, 0xA543, 0x45B9, {0x8B, 0xE3, 0x1B, 0xDB, 0x90, 0x41, 0x20, 0x80}};
inline constexpr CHAR16 PCR_BITMAP_VARIABLE[] = u"PCRBitmap";
inline constexpr CHAR16 PCR_ALLOCATE_RESET_VARIABLE[] = u"Tpm20PCRallocateReset";

inline constexpr UINT32 TPM_CC_PCR_Allocate = 0x0000012B;
inline constexpr UINT32 TPM_RH_PLATFORM = 0x4000000C;
inline constexpr UINT32 PCR_ALLOCATE_RESPONSE_SIZE = 156;

EFI_STATUS PublishPcrBanks();
// Sends TPM2_PCR_Allocate enabling the requested supported banks and disabling the active ones
// not requested. EFI_SUCCESS when the TPM accepted it; EFI_DEVICE_ERROR when it failed or was
// refused; EFI_UNSUPPORTED, with nothing sent, when no bank would stay active. The failures
// report one status code per requested bank.
EFI_STATUS EFIAPI AllocatePcrBanks(UINT32 RequestedBanks, UINT32 ActiveBanks, UINT32 SupportedBanks,
                                   UINT32* ResponseCode);
// May not return (cold reset). When it returns, DeviceInfo->PcrBanks equals ActivePcrBanks.
VOID ApplyPcrBankPolicy(TPM_DEVICE_INFO* DeviceInfo, TPM_DEVICE_INFO_PROTOCOL* DeviceInfoProtocol);
