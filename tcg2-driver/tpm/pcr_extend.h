// TPM2_PCR_Extend of one PCR in every bank of a digest list at once.
#pragma once

#include "tcg2-driver/core/protocols.h"

// Extends PCR PcrIndex with each digest of Digests, in list order, through Tcg2's SubmitCommand
// (empty password authorization). Returns the submission's status when it fails, and
// EFI_DEVICE_ERROR when the TPM refuses the extend. A list holding more than five entries or an
// algorithm outside the bank table is EFI_INVALID_PARAMETER, and nothing is sent. Tcg2 must be
// valid.
EFI_STATUS ExtendPcrBanks(EFI_TCG2_PROTOCOL* Tcg2, UINT32 PcrIndex, const TPML_DIGEST_VALUES* Digests);
