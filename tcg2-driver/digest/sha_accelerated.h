// Block functions that use x86 instruction-set extensions. Callers check DigestCpuFeatures
// first; each function computes exactly what the portable code of its engine computes.
#pragma once

#include "uefi/uefi_types.h"

// Compress Count consecutive 64-byte blocks from Data into the chaining value, which stays in
// registers from one block to the next. Need CPU_SHA_EXTENSIONS.
VOID Sha1BlocksShaExtensions(UINT32 H[5], const UINT8* Data, UINTN Count);
VOID Sha256BlocksShaExtensions(UINT32 H[8], const UINT8* Data, UINTN Count);

// The SHA-512 message schedule W0..W79 of one 128-byte block, two words per step. Needs
// CPU_AVX512_VL.
VOID Sha512ScheduleAvx512(const UINT8* Block, UINT64 W[80]);
