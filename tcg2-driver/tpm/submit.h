// Command submission to the TPM and the commands the driver sends on its own behalf.
#pragma once

#include "tcg2-driver/core/protocols.h"

EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize, UINT8* InputParameterBlock,
                                UINT32 OutputParameterBlockSize, UINT8* OutputParameterBlock);

// Sends TPM2_Shutdown(TPM_SU_CLEAR) through the installed EFI_TCG2_PROTOCOL.
VOID SendTpmShutdown();
