/*
 * Each query reads the TPM interface-identifier register afresh. A read of all ones or of zero
 * counts as invalid, and every query then yields 0 or FALSE.
 */
#include "tcg2-driver/tpm/interface_id.h"

#include "hwio/hwio.h"
#include "tcg2-driver/tpm/tpm_registers.h"

BOOLEAN TpmInterfaceIdValid() {
  const UINT32 id = MmioRead32(TPM_BASE_ADDRESS + TPM_INTERFACE_ID);
  return id != 0xFFFFFFFF && id != 0;
}

UINT8 TpmInterfaceType() {
  if (!TpmInterfaceIdValid()) return 0;
  return static_cast<UINT8>(MmioRead32(TPM_BASE_ADDRESS + TPM_INTERFACE_ID) & TPM_INTERFACE_ID_TYPE_MASK);
}

UINT8 TpmCrbCapable() {
  if (!TpmInterfaceIdValid()) return 0;
  return (MmioRead16(TPM_BASE_ADDRESS + TPM_INTERFACE_ID) & TPM_INTERFACE_ID_CAP_CRB) != 0 ? TPM_CRB_CAPABLE : 0;
}

BOOLEAN TpmCrbActive() { return TpmInterfaceIdValid() && TpmInterfaceType() == TPM_INTERFACE_TYPE_CRB; }
