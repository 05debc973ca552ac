// Word access and rotations shared by the SHA engines. FIPS 180-4 reads message words and writes
// digests most significant byte first; these compile to single load/store + bswap instructions.
#pragma once

#include "uefi/uefi_types.h"

// The round helpers must disappear into the unrolled block functions, whatever the build's
// optimisation level.
#define SHA_INLINE inline __attribute__((always_inline))

SHA_INLINE UINT32 LoadBigEndian32(const UINT8* Bytes) {
  return (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
         (static_cast<UINT32>(Bytes[2]) << 8) | static_cast<UINT32>(Bytes[3]);
}

// Two 32-bit halves rather than a loop over the bytes: compilers recognise this as one byte swap,
// whereas the loop may be vectorised into a long shuffle sequence.
SHA_INLINE UINT64 LoadBigEndian64(const UINT8* Bytes) {
  return (static_cast<UINT64>(LoadBigEndian32(Bytes)) << 32) | LoadBigEndian32(Bytes + 4);
}

SHA_INLINE VOID StoreBigEndian32(UINT8* Bytes, UINT32 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 24);
  Bytes[1] = static_cast<UINT8>(Value >> 16);
  Bytes[2] = static_cast<UINT8>(Value >> 8);
  Bytes[3] = static_cast<UINT8>(Value);
}

SHA_INLINE VOID StoreBigEndian64(UINT8* Bytes, UINT64 Value) {
  for (unsigned i = 0; i < 8; ++i) Bytes[i] = static_cast<UINT8>(Value >> (56 - 8 * i));
}

SHA_INLINE UINT32 RotateLeft32(UINT32 Value, unsigned Count) { return (Value << Count) | (Value >> (32 - Count)); }
SHA_INLINE UINT32 RotateRight32(UINT32 Value, unsigned Count) { return (Value >> Count) | (Value << (32 - Count)); }
SHA_INLINE UINT64 RotateRight64(UINT64 Value, unsigned Count) { return (Value >> Count) | (Value << (64 - Count)); }
