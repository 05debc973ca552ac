// One buffer digested in every bank of a bank bitmap at once: the digest list of a PCR extend.
#pragma once

#include "tcg2-driver/core/tpm_types.h"

// Fills DigestList with one entry per bank of BankBits, in bank order (bits above 0x10 ignored):
// the algorithm identifier and, in the first digest-size bytes of the entry, the digest of the
// DataLength bytes at Data; the rest of each entry is left as it was. SHA banks are computed in
// software, SM3-256 by the TPM (Sm3DigestByTpm); an SM3 digest the TPM does not deliver is listed
// as zeros and makes the result EFI_DEVICE_ERROR (the list is complete either way).
// TotalDigestSize receives the sum of the listed digest sizes.
EFI_STATUS HashAllBanks(UINT32 BankBits, TPML_DIGEST_VALUES* DigestList, const UINT8* Data, UINT64 DataLength,
                        UINT64* TotalDigestSize);
