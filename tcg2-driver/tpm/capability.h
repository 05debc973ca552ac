// TPM2_GetCapability queries of the driver.
#pragma once

#include "uefi/uefi_types.h"

// Bytes of TPMS_CAPABILITY_DATA handed back by QueryTpmCapability.
inline constexpr UINT32 TPM_CAPABILITY_DATA_SIZE = 1024;

// Sends TPM2_GetCapability and returns the capability data as the TPM sent it (big-endian): the
// 32-bit capability, then its list. All 1,024 bytes of CapabilityData are written; those past the
// end of the TPM's response are zero. A response code other than success is EFI_DEVICE_ERROR.
EFI_STATUS QueryTpmCapability(UINT32 Capability, UINT32 Property, UINT32 PropertyCount, UINT8* MoreData,
                              UINT8* CapabilityData);

// TPM_PT_MANUFACTURER, in host order.
EFI_STATUS Tpm2GetManufacturerId(UINT32* ManufacturerId);

// TPM_PT_MAX_COMMAND_SIZE and TPM_PT_MAX_RESPONSE_SIZE. Each output is written as soon as its
// query succeeds, so a failing second query leaves MaxCommandSize written.
EFI_STATUS Tpm2GetMaxBufferSizes(UINT32* MaxCommandSize, UINT32* MaxResponseSize);
