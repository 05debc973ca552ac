#include "tcg2-driver/digest/cpu_features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The processor flags the kernel reports for the first CPU; empty where there is no /proc.
std::set<std::string> KernelCpuFlags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string flag; words >> flag;) flags.insert(flag);
    return flags;
  }
  return {};
}

// The probe reads the right CPUID bits: an error there would quietly leave a path untested or
// send a processor down a path it cannot run. The kernel's flags are the independent account
// (it, too, leaves out AVX-512 when the register state is not enabled).
TEST(DigestCpuFeatures, AgreesWithTheKernel) {
  const std::set<std::string> flags = KernelCpuFlags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  auto has = [&](const char* Flag) { return flags.count(Flag) != 0; };

  const UINT32 features = DigestCpuFeatures();
  EXPECT_EQ((features & CPU_SHA_EXTENSIONS) != 0, has("sha_ni") && has("ssse3") && has("sse4_1"));
  EXPECT_EQ((features & CPU_AVX512_VL) != 0, has("avx512f") && has("avx512vl"));
  EXPECT_EQ((features & CPU_BMI2) != 0, has("bmi1") && has("bmi2") && has("ssse3"));
  EXPECT_EQ(features & ~(CPU_SHA_EXTENSIONS | CPU_AVX512_VL | CPU_BMI2), 0u);
}

// The limit hides exactly the extensions outside it, and lifting it brings them all back.
TEST(DigestCpuFeatures, LimitHidesTheExtensionsOutsideIt) {
  const UINT32 features = DigestCpuFeatures();
  for (UINT32 allowed : {0u, CPU_SHA_EXTENSIONS, ~CPU_AVX_STATE_FEATURES, CPU_BMI2 | CPU_AVX512_VL}) {
    LimitDigestCpuFeatures(allowed);
    EXPECT_EQ(DigestCpuFeatures(), features & allowed) << allowed;
  }
  LimitDigestCpuFeatures(~0u);
  EXPECT_EQ(DigestCpuFeatures(), features);
}

}  // namespace
