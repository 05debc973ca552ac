// The two builds of tcg2-driver a test can run: the host-linked library, and the shipped image
// loaded by the simulator when the build has it (images on, no sanitizer).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tests {

struct BuildUnderTest {
  const char* Name;
  const char* ImagePath;  // "" for the host build
};

inline std::string BuildName(const testing::TestParamInfo<BuildUnderTest>& Info) { return Info.param.Name; }
// The parameter as test listings print it: its name, the same in every build, not its bytes.
inline void PrintTo(const BuildUnderTest& Build, std::ostream* Out) { *Out << Build.Name; }
inline bool HostBuild(const BuildUnderTest& Build) { return Build.ImagePath[0] == '\0'; }

inline const BuildUnderTest kBuilds[] = {
    {"Host", ""},
#ifdef TCG2_DRIVER_EFI
    {"Image", TCG2_DRIVER_EFI},
#endif
};

}  // namespace tests
