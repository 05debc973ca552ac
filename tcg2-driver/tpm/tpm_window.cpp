/*
 * Accessors for the TPM window's identity and CRB buffer-size registers, each a single MMIO read
 * at TPM_BASE_ADDRESS plus the register's offset.
 */
#include "tcg2-driver/tpm/tpm_registers.h"

#include "hwio/hwio.h"

BOOLEAN TpmWindowDecoded() { return MmioRead32(TPM_BASE_ADDRESS) != 0xFFFFFFFF; }

UINT16 TpmVendorId() { return MmioRead16(TPM_BASE_ADDRESS + TPM_DID_VID); }

// Offset 2 reads the upper 16 bits of TPM_DID_VID, the device half.
UINT16 TpmDeviceId() { return MmioRead16(TPM_BASE_ADDRESS + TPM_DID_VID + 2); }

UINT32 TpmInterfaceVendorDeviceId() { return MmioRead32(TPM_BASE_ADDRESS + TPM_INTERFACE_ID_VID_DID); }

UINT32 TpmCrbCommandSize() { return MmioRead32(TPM_BASE_ADDRESS + TPM_CRB_CTRL_CMD_SIZE); }

UINT32 TpmCrbResponseSize() { return MmioRead32(TPM_BASE_ADDRESS + TPM_CRB_CTRL_RSP_SIZE); }
