#include "tcg2-driver/tpm/submit.h"

// The transports are not connected yet: no command reaches a TPM.
EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL* This, UINT32, UINT8*, UINT32, UINT8*) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

VOID SendTpmShutdown() {}
