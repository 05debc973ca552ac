// TPM hash sequences (TPM2_HashSequenceStart, TPM2_SequenceUpdate, TPM2_SequenceComplete), and a
// one-shot SM3-256 digest built on them: the driver has no software SM3 and lets the TPM hash.
#pragma once

#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/tpm/tpm2b.h"

// Starts a hash sequence for HashAlg with an empty authorization value and stores its handle.
// EFI_INVALID_PARAMETER for a NULL Tcg2 (nothing sent); the submission's status when it fails;
// EFI_BUFFER_TOO_SMALL when the response states more than 14 bytes; EFI_DEVICE_ERROR for a
// response code other than success or a response too short to hold the handle.
EFI_STATUS Tpm2StartHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT16 HashAlg, UINT32* SequenceHandle);

// Adds Buffer's bytes to the sequence. EFI_INVALID_PARAMETER for a NULL Tcg2 or a Buffer size
// above 1,024 (nothing sent); the submission's status when it fails; EFI_BUFFER_TOO_SMALL when
// the response states more than 147 bytes; EFI_DEVICE_ERROR for a response code other than
// success.
EFI_STATUS Tpm2UpdateHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const TPM2B_MAX_BUFFER* Buffer);

// Adds Buffer's bytes, ends the sequence (no ticket: hierarchy TPM_RH_NULL) and stores the digest
// in Result. Errors as for an update, with a 213-byte response; also EFI_DEVICE_ERROR when the
// stated digest is larger than 64 bytes or lies past the end of the response. Result is written
// only on success.
EFI_STATUS Tpm2CompleteHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const TPM2B_MAX_BUFFER* Buffer,
                                    TPM2B_DIGEST* Result);

// Adds DataLength bytes to the sequence in updates of at most 1,024 bytes; none for 0 bytes.
// EFI_DEVICE_ERROR as soon as an update fails; the bytes sent before stay in the sequence.
EFI_STATUS Tpm2UpdateHashSequenceData(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const UINT8* Data,
                                      UINT64 DataLength);

// SM3-256 digest of DataLength bytes through the installed EFI_TCG2_PROTOCOL: one sequence,
// updates of at most 1,024 bytes, an empty completion. The located protocol's status when none is
// installed; EFI_DEVICE_ERROR when any command fails (a sequence left open is not flushed) or the
// completion holds no whole 32-byte digest. On success the 32 bytes are written to Digest.
EFI_STATUS Sm3DigestByTpm(const UINT8* Data, UINT64 DataLength, UINT8* Digest);
