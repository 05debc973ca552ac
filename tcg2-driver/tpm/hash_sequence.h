// TPM hash sequences (TPM2_HashSequenceStart, TPM2_SequenceUpdate, TPM2_SequenceComplete), a
// stream that feeds one in as few commands as its bytes need, and a one-shot SM3-256 digest built
// on them: the driver has no software SM3 and lets the TPM hash.
#pragma once

#include "tcg2-driver/core/protocols.h"
#include "tcg2-driver/tpm/tpm2b.h"

// Starts a hash sequence for HashAlg with an empty authorization value and stores its handle.
// EFI_INVALID_PARAMETER for a NULL Tcg2 (nothing sent); the submission's status when it fails;
// EFI_BUFFER_TOO_SMALL when the response states more than 14 bytes; EFI_DEVICE_ERROR for a
// response code other than success or a response too short to hold the handle.
EFI_STATUS Tpm2StartHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT16 HashAlg, UINT32* SequenceHandle);

// Adds the Size bytes at Data to the sequence. EFI_INVALID_PARAMETER for a NULL Tcg2 or a Size
// above 1,024 (nothing sent); the submission's status when it fails; EFI_BUFFER_TOO_SMALL when
// the response states more than 147 bytes; EFI_DEVICE_ERROR for a response code other than
// success.
EFI_STATUS Tpm2UpdateHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const UINT8* Data, UINT16 Size);

// Adds Buffer's bytes, ends the sequence (no ticket: hierarchy TPM_RH_NULL) and stores the digest
// in Result. Errors as for an update, with a 213-byte response and a Buffer size above 1,024;
// also EFI_DEVICE_ERROR when the stated digest is larger than 64 bytes or lies past the end of the
// response. Result is written only on success.
EFI_STATUS Tpm2CompleteHashSequence(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const TPM2B_MAX_BUFFER* Buffer,
                                    TPM2B_DIGEST* Result);

// Adds DataLength bytes to the sequence in updates of at most 1,024 bytes; none for 0 bytes.
// EFI_DEVICE_ERROR as soon as an update fails; the bytes sent before stay in the sequence.
EFI_STATUS Tpm2UpdateHashSequenceData(EFI_TCG2_PROTOCOL* Tcg2, UINT32 SequenceHandle, const UINT8* Data,
                                      UINT64 DataLength);

// A hash sequence fed ranges of any length in as few commands as the TPM takes: whole 1,024-byte
// pieces of a range go out from where the range lies, the bytes around them wait in Pending
// until they fill an update, and what still waits at the end goes with the completion. N bytes
// cost the start, N / 1,024 updates (rounded down) and the completion, however they are cut.
struct TPM_HASH_STREAM {
  EFI_TCG2_PROTOCOL* Tcg2;
  UINT32 Sequence;
  bool UpdateFailed;         // an update was lost: the sequence no longer holds the bytes
  TPM2B_MAX_BUFFER Pending;  // fewer than 1,024 bytes between calls
};

// Starts the stream's sequence for HashAlg through Tcg2, as Tpm2StartHashSequence does.
inline EFI_STATUS Tpm2StartHashStream(TPM_HASH_STREAM* Stream, EFI_TCG2_PROTOCOL* Tcg2, UINT16 HashAlg) {
  Stream->Tcg2 = Tcg2;
  Stream->UpdateFailed = false;
  Stream->Pending.size = 0;
  return Tpm2StartHashSequence(Tcg2, HashAlg, &Stream->Sequence);
}

// Adds DataLength bytes. A failed update stops nothing; the completion reports it.
VOID Tpm2AppendHashStream(TPM_HASH_STREAM* Stream, const UINT8* Data, UINT64 DataLength);

// Ends the sequence with the bytes still waiting, as Tpm2CompleteHashSequence does; the sequence
// is ended also after a failed update (which frees its object in the TPM), and the result is then
// EFI_DEVICE_ERROR: a digest that misses bytes is none.
inline EFI_STATUS Tpm2CompleteHashStream(const TPM_HASH_STREAM* Stream, TPM2B_DIGEST* Result) {
  const EFI_STATUS status = Tpm2CompleteHashSequence(Stream->Tcg2, Stream->Sequence, &Stream->Pending, Result);
  return Stream->UpdateFailed ? EFI_DEVICE_ERROR : status;
}

// SM3-256 digest of DataLength bytes through the installed EFI_TCG2_PROTOCOL: one sequence,
// updates of at most 1,024 bytes, an empty completion. The located protocol's status when none is
// installed; EFI_DEVICE_ERROR when any command fails (a sequence left open is not flushed) or the
// completion holds no whole 32-byte digest. On success the 32 bytes are written to Digest.
EFI_STATUS Sm3DigestByTpm(const UINT8* Data, UINT64 DataLength, UINT8* Digest);
