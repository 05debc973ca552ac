// Software SHA-256 (FIPS 180-4). The caller owns the context; nothing is allocated and no global
// state is touched. Pointers are not checked: callers pass valid ones. Results are 0, or -1 for a
// context whose Fill is out of range, which is then left unchanged.
#pragma once

#include "uefi/uefi_types.h"

struct SHA256_STATE {
  UINT64 BitLength;  // message bits in the blocks already compressed
  UINT32 H[8];       // chaining value H0..H7
  UINT32 Fill;       // bytes waiting in Buffer, 0..64
  UINT8 Buffer[64];  // the current block
};
static_assert(sizeof(SHA256_STATE) == 112);
static_assert(offsetof(SHA256_STATE, H) == 8);
static_assert(offsetof(SHA256_STATE, Fill) == 40);
static_assert(offsetof(SHA256_STATE, Buffer) == 44);

// Sets the initial hash value, BitLength and Fill to 0. Buffer is not cleared.
VOID Sha256Begin(SHA256_STATE* State);
// Appends Length bytes. -1 when Fill is above 64. A full Buffer (Fill 64) is compressed before
// new bytes are taken.
INT32 Sha256Append(SHA256_STATE* State, const VOID* Data, UINT32 Length);
// Pads and writes the 32-byte digest. -1 when Fill is 64 or more; nothing is written then.
// Afterwards the state holds the last chaining value with Fill 56: a new message needs
// Sha256Begin.
INT32 Sha256End(SHA256_STATE* State, UINT8* Digest);
// Compresses one 64-byte block into State->H. Always 0.
INT32 Sha256Block(SHA256_STATE* State, const UINT8* Block);
// Compresses Count consecutive 64-byte blocks into the chaining value H0..H7, on the fastest
// path the processor allows.
VOID Sha256Blocks(UINT32 H[8], const UINT8* Data, UINTN Count);
