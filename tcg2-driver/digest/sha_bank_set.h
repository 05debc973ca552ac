// One message digested in several SHA banks (SHA-1, SHA-256, SHA-384, SHA-512) at once. The
// banks share one buffer and one length, and each stretch of whole blocks is compressed in all
// of them together: where the processor allows, a SHA-384 or SHA-512 bank and a SHA-1 or
// SHA-256 bank run side by side in one pass over the data. The caller owns the set; nothing is
// allocated and no global state is touched.
#pragma once

#include "uefi/uefi_types.h"

struct SHA_BANK_SET {
  UINT32 Banks;       // bank bits of the SHA banks in the set
  UINT32 Fill;        // bytes waiting in Buffer, 0..127
  UINT64 Compressed;  // message bytes compressed so far, a multiple of 128
  UINT32 Sha1[5];     // the chaining value of each bank
  UINT32 Sha256[8];
  UINT64 Sha384[8];
  UINT64 Sha512[8];
  UINT8 Buffer[128];
};

// Starts an empty message in the SHA banks of BankBits; other bits are ignored.
VOID ShaBankSetBegin(SHA_BANK_SET* Set, UINT32 BankBits);
// Appends Length bytes to the message of every bank in the set.
VOID ShaBankSetAppend(SHA_BANK_SET* Set, const UINT8* Data, UINT64 Length);
// Writes the digest of the message in BankBit, one bank of the set, and leaves the set as it
// was: each bank can be ended in turn.
VOID ShaBankSetEnd(const SHA_BANK_SET* Set, UINT32 BankBit, UINT8* Digest);
