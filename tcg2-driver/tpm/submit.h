// The one path by which every TPM command reaches the TPM, and the shutdown command sent when the
// platform resets.
#pragma once

#include "tcg2-driver/core/protocols.h"

// Sends Input to the TPM over the interface the TPM information HOB names (FIFO when its
// InterfaceType byte is 1, CRB otherwise) and leaves the response in Output. Neither the command
// nor the response is checked: the TPM's response code is the caller's business. A transport
// failure is reported as a status code and returned unchanged.
EFI_STATUS SendTpmCommand(UINT32 InputSize, UINT8* Input, UINT32 OutputSize, UINT8* Output);

// EFI_TCG2_PROTOCOL.SubmitCommand: SendTpmCommand, with This required but otherwise unused.
EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize, UINT8* InputParameterBlock,
                                UINT32 OutputParameterBlockSize, UINT8* OutputParameterBlock);

// Sends TPM2_Shutdown(TPM_SU_CLEAR) through this driver's SubmitCommand, once EFI_TCG2_PROTOCOL
// can be located; neither status nor response is examined.
VOID SendTpmShutdown();
