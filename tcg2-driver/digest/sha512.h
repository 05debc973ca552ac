// Software SHA-512 and SHA-384 (FIPS 180-4). Both use one context record, one append operation
// and one block function; they differ in the initial hash value and in how much of the final
// chaining value the end operation writes. The caller owns the context; nothing is allocated and
// no global state is touched. Results are 0, or -1 for a bad argument, in which case nothing is
// changed or written.
#pragma once

#include "uefi/uefi_types.h"

struct SHA512_STATE {
  UINT64 BitLength;   // message bits in the blocks already compressed
  UINT64 H[8];        // chaining value H0..H7
  UINT32 Fill;        // bytes waiting in Buffer, 0..128
  UINT8 Buffer[128];  // the current block
};
static_assert(sizeof(SHA512_STATE) == 208);
static_assert(offsetof(SHA512_STATE, H) == 8);
static_assert(offsetof(SHA512_STATE, Fill) == 72);
static_assert(offsetof(SHA512_STATE, Buffer) == 76);

// Set the SHA-512 or SHA-384 initial hash value, BitLength and Fill to 0. Buffer is not cleared.
// -1 for a null State.
INT32 Sha512Begin(SHA512_STATE* State);
INT32 Sha384Begin(SHA512_STATE* State);
// Appends Length bytes to a SHA-512 or SHA-384 message. -1 for a null State or Data (even when
// Length is 0) or a Fill above 128. A full Buffer (Fill 128) is compressed before new bytes are
// taken.
INT32 Sha512Append(SHA512_STATE* State, const VOID* Data, UINT32 Length);
// Pad and write the 64-byte SHA-512 or the 48-byte SHA-384 digest. -1 for a null pointer or a
// Fill of 128 or more. Afterwards the state holds the last chaining value with Fill 120: a new
// message needs a begin.
INT32 Sha512End(SHA512_STATE* State, UINT8* Digest);
INT32 Sha384End(SHA512_STATE* State, UINT8* Digest);
// Compresses one 128-byte block into State->H. Always 0.
INT32 Sha512Block(SHA512_STATE* State, const UINT8* Block);
// Compresses Count consecutive 128-byte blocks into the chaining value H0..H7 (of either
// algorithm), on the fastest path the processor allows.
VOID Sha512Blocks(UINT64 H[8], const UINT8* Data, UINTN Count);
