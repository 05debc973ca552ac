// Block functions that use x86 instruction-set extensions. Callers check DigestCpuFeatures
// first; each function computes exactly what the portable code of its engine computes.
#pragma once

#include "uefi/uefi_types.h"

// Compress Count consecutive 64-byte blocks from Data into the chaining value, which stays in
// registers from one block to the next. Need CPU_SHA_EXTENSIONS.
VOID Sha1BlocksShaExtensions(UINT32 H[5], const UINT8* Data, UINTN Count);
VOID Sha256BlocksShaExtensions(UINT32 H[8], const UINT8* Data, UINTN Count);

// Compress Count consecutive 128-byte blocks from Data into the SHA-512 (or SHA-384) chaining
// value. Needs CPU_BMI2.
VOID Sha512BlocksBmi2(UINT64 H[8], const UINT8* Data, UINTN Count);

// Count consecutive 128-byte chunks from Data into the SHA-512 (or SHA-384) chaining value H
// and, as two 64-byte blocks each, into the SHA-1 or SHA-256 chaining value beside it: one pass
// in which the two run side by side. Need CPU_BMI2 and CPU_SHA_EXTENSIONS.
VOID Sha512AndSha1Blocks(UINT64 H[8], UINT32 HSha1[5], const UINT8* Data, UINTN Count);
VOID Sha512AndSha256Blocks(UINT64 H[8], UINT32 HSha256[8], const UINT8* Data, UINTN Count);
