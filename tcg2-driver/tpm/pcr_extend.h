// TPM2_PCR_Extend of one PCR in every bank of a digest list at once, and TPM2_PCR_Event, by which
// the TPM digests and extends in every bank it has allocated.
#pragma once

#include "tcg2-driver/core/protocols.h"

// Extends PCR PcrIndex with each digest of Digests, in list order, through Tcg2's SubmitCommand
// (empty password authorization). Returns the submission's status when it fails, and
// EFI_DEVICE_ERROR when the TPM refuses the extend. A list holding more than five entries or an
// algorithm outside the bank table is EFI_INVALID_PARAMETER, and nothing is sent. An empty list,
// which the TPM would accept and which would change no PCR, is EFI_DEVICE_ERROR, and nothing is
// sent. Tcg2 must be valid.
EFI_STATUS ExtendPcrBanks(EFI_TCG2_PROTOCOL* Tcg2, UINT32 PcrIndex, const TPML_DIGEST_VALUES* Digests);

// Event data TPM2_PCR_Event takes (TPM2B_EVENT) that this driver sends at most.
inline constexpr UINT16 PCR_EVENT_DATA_MAX = 16;

// Sends TPM2_PCR_Event for PCR PcrIndex with EventSize bytes of EventData (at most
// PCR_EVENT_DATA_MAX) straight to the TPM: every allocated bank is extended with its digest of the
// data, whether or not the driver knows the banks. EFI_DEVICE_ERROR when the TPM refuses.
EFI_STATUS Tpm2PcrEvent(UINT32 PcrIndex, const UINT8* EventData, UINT16 EventSize);
