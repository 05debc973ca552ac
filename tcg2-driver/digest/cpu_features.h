// The instruction-set extensions the digest engines can use on this processor. Each engine keeps
// its portable block function and takes a faster path only where the probe allows it.
#pragma once

#include "uefi/uefi_types.h"

// SHA-1 and SHA-256 instructions (sha1rnds4, sha256rnds2, ...) with the SSSE3 byte shuffle and
// the SSE4.1 blend and extract that go with them.
inline constexpr UINT32 CPU_SHA_EXTENSIONS = 0x1;
// AVX-512 foundation and vector-length extensions on XMM registers (64-bit rotate and three-way
// logic), with the register state enabled by the firmware or operating system.
inline constexpr UINT32 CPU_AVX512_VL = 0x2;
// rorx and andn (BMI2, BMI1), which work on general-purpose registers, with the SSSE3 shuffles:
// usable whether or not the AVX register state is enabled.
inline constexpr UINT32 CPU_BMI2 = 0x4;

// The extensions that need register state enabled in XCR0: a driver started with CR4.OSXSAVE
// clear, as many are, has none of them.
inline constexpr UINT32 CPU_AVX_STATE_FEATURES = CPU_AVX512_VL;

// The extensions present, probed with CPUID (and XGETBV) on the first call and remembered.
UINT32 DigestCpuFeatures();

#ifndef EFI_IMAGE_BUILD
// Host builds only, for tests and benchmarks: DigestCpuFeatures reports only the extensions in
// Allowed (0: every engine runs its portable code; ~0u, the default: all that are present).
VOID LimitDigestCpuFeatures(UINT32 Allowed);
#endif
