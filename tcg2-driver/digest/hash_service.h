// TCG2_HASH_PROTOCOL: the driver's digests offered to other firmware components. DigestAll
// digests a buffer in several banks at once; DigestBegin, DigestAppend and DigestEnd compute one
// algorithm's digest incrementally in a context the caller owns.
//
// The three incremental operations work in the lowest bank bit present in HashAlgBit (0x01
// SHA-1, 0x02 SHA-256, 0x04 SHA-384, 0x08 SHA-512, 0x10 SM3-256) and succeed without doing
// anything when none is present. The context holds the engine's state (92, 112, 208 or 208 bytes)
// or, for SM3-256, the 4-byte handle of a TPM hash sequence carried through Tcg2. A NULL pointer
// argument, or a size of 0 at ContextSize or DigestSize, is EFI_INVALID_PARAMETER.
#pragma once

#include "tcg2-driver/core/protocols.h"

// HashAllBanks with the bitmap at HashAlgBits; Tcg2 is ignored and no argument is checked.
EFI_STATUS EFIAPI DigestAll(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, TPML_DIGEST_VALUES* DigestList,
                            UINT32* HashAlgBits);
// Starts a digest in Context. A size at ContextSize below the algorithm's need is
// EFI_BUFFER_TOO_SMALL with the need written back and Context untouched; for SM3-256 the status
// of starting the TPM sequence.
EFI_STATUS EFIAPI DigestBegin(EFI_TCG2_PROTOCOL* Tcg2, UINT32 HashAlgBit, VOID* Context, UINTN* ContextSize);
// Adds DataLength bytes. SM3-256: EFI_DEVICE_ERROR when a TPM update fails.
EFI_STATUS EFIAPI DigestAppend(EFI_TCG2_PROTOCOL* Tcg2, UINT8* Data, UINTN DataLength, UINT32 HashAlgBit,
                               VOID* Context);
// Writes the digest and its size. A size at DigestSize below the digest's is EFI_BUFFER_TOO_SMALL
// with the digest size written back and Context still usable. EFI_INVALID_PARAMETER when Context
// holds no digest the engine can finish. SM3-256: EFI_DEVICE_ERROR when the TPM completion fails;
// otherwise as many digest bytes as the TPM returned, at most 32.
EFI_STATUS EFIAPI DigestEnd(EFI_TCG2_PROTOCOL* Tcg2, VOID* Context, UINT32 HashAlgBit, UINT8* Digest,
                            UINTN* DigestSize);
