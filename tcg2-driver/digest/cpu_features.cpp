#include "tcg2-driver/digest/cpu_features.h"

namespace {

// CPUID feature bits (Intel SDM volume 2A, CPUID).
constexpr UINT32 LEAF1_ECX_SSSE3 = 1u << 9;
constexpr UINT32 LEAF1_ECX_SSE41 = 1u << 19;
constexpr UINT32 LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr UINT32 LEAF7_EBX_BMI1 = 1u << 3;
constexpr UINT32 LEAF7_EBX_BMI2 = 1u << 8;
constexpr UINT32 LEAF7_EBX_AVX512F = 1u << 16;
constexpr UINT32 LEAF7_EBX_SHA = 1u << 29;
constexpr UINT32 LEAF7_EBX_AVX512VL = 1u << 31;
// XCR0 state components that EVEX-encoded instructions need: SSE, AVX, opmask, ZMM_Hi256,
// Hi16_ZMM.
constexpr UINT64 XCR0_AVX512_STATE = 0xE6;

// Set in the remembered value once the probe has run, so that a processor without any of the
// extensions is not probed again.
constexpr UINT32 FEATURES_PROBED = 0x80000000u;

// Zero until the first engine asks; the processor does not change while the driver runs.
constinit UINT32 ProbedFeatures = 0;
#ifndef EFI_IMAGE_BUILD
constinit UINT32 AllowedFeatures = ~0u;
#endif

struct CPUID_RESULT {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};

CPUID_RESULT Cpuid(UINT32 Leaf, UINT32 Subleaf) {
  CPUID_RESULT r;
  __asm__ volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(Leaf), "c"(Subleaf));
  return r;
}

// Only valid when CPUID reports OSXSAVE.
UINT64 ReadXcr0() {
  UINT32 low;
  UINT32 high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<UINT64>(high) << 32) | low;
}

UINT32 ProbeFeatures() {
  if (Cpuid(0, 0).Eax < 7) return 0;
  const CPUID_RESULT leaf1 = Cpuid(1, 0);
  const CPUID_RESULT leaf7 = Cpuid(7, 0);
  UINT32 features = 0;
  // XMM state is always enabled in UEFI boot services and under any x86-64 operating system.
  if ((leaf7.Ebx & LEAF7_EBX_SHA) != 0 && (leaf1.Ecx & LEAF1_ECX_SSSE3) != 0 && (leaf1.Ecx & LEAF1_ECX_SSE41) != 0) {
    features |= CPU_SHA_EXTENSIONS;
  }
  if ((leaf7.Ebx & LEAF7_EBX_BMI1) != 0 && (leaf7.Ebx & LEAF7_EBX_BMI2) != 0 && (leaf1.Ecx & LEAF1_ECX_SSSE3) != 0) {
    features |= CPU_BMI2;
  }
  // AVX-512 state, by contrast, is only usable when whoever owns XCR0 has enabled it.
  if ((leaf7.Ebx & LEAF7_EBX_AVX512F) != 0 && (leaf7.Ebx & LEAF7_EBX_AVX512VL) != 0 &&
      (leaf1.Ecx & LEAF1_ECX_OSXSAVE) != 0 && (ReadXcr0() & XCR0_AVX512_STATE) == XCR0_AVX512_STATE) {
    features |= CPU_AVX512_VL;
  }
  return features;
}

}  // namespace

UINT32 DigestCpuFeatures() {
  if (ProbedFeatures == 0) ProbedFeatures = ProbeFeatures() | FEATURES_PROBED;
#ifndef EFI_IMAGE_BUILD
  return ProbedFeatures & ~FEATURES_PROBED & AllowedFeatures;
#else
  return ProbedFeatures & ~FEATURES_PROBED;
#endif
}

#ifndef EFI_IMAGE_BUILD
VOID LimitDigestCpuFeatures(UINT32 Allowed) { AllowedFeatures = Allowed; }
#endif
