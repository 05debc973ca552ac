// Software SHA-1 (FIPS 180-4). The caller owns the context; nothing is allocated and no global
// state is touched. Pointers are not checked: callers pass valid ones.
#pragma once

#include "uefi/uefi_types.h"

struct SHA1_STATE {
  UINT32 H[5];          // chaining value H0..H4
  UINT32 BitCountLow;   // message bits appended so far, low word...
  UINT32 BitCountHigh;  // ...and high word
  UINT8 Buffer[64];     // the pending partial block: (BitCountLow / 8) mod 64 bytes
};
static_assert(sizeof(SHA1_STATE) == 92);
static_assert(offsetof(SHA1_STATE, BitCountLow) == 20);
static_assert(offsetof(SHA1_STATE, Buffer) == 28);

// Sets the initial hash value and a zero count. Buffer is not cleared.
VOID Sha1Begin(SHA1_STATE* State);
// Appends Length bytes.
VOID Sha1Append(SHA1_STATE* State, const VOID* Data, UINT32 Length);
// Pads, writes the 20-byte digest and then zeroes the whole state.
VOID Sha1End(UINT8* Digest, SHA1_STATE* State);
// Compresses one 64-byte block into the chaining value H0..H4.
VOID Sha1Block(UINT32 H[5], const UINT8* Block);
// Compresses Count consecutive 64-byte blocks, on the fastest path the processor allows.
VOID Sha1Blocks(UINT32 H[5], const UINT8* Data, UINTN Count);
