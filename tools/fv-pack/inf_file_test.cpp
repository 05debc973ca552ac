// The INF file as a platform build reads it, line by line.
#include "tools/fv-pack/inf_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fvpack {
namespace {

TEST(InfFile, DescribesTheBinaryModuleWithItsDependencyExpression) {
  const std::string inf = BuildInfFile(FindDriverPackage("tcg2-driver"));
  // The Depex entry is a single string of several lines, so its ANDs and the protocol order are
  // matched as a whole.
  const char* expectedInOrder[] = {
      "[Defines]\n",
      "  INF_VERSION    = 0x00010005\n",
      "  BASE_NAME      = Tcg2Driver\n",
      "  FILE_GUID      = 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE\n",
      "  MODULE_TYPE    = DXE_DRIVER\n",
      "  VERSION_STRING = 1.0\n",
      "[Binaries.X64]\n",
      "  PE32|tcg2-driver.efi|*\n",
      "  DXE_DEPEX|tcg2-driver.depex|*\n",
      "[Depex]\n"
      "  gEfiVariableArchProtocolGuid AND\n"
      "  gEfiVariableWriteArchProtocolGuid AND\n"
      "  gTpmDeviceInfoProtocolGuid\n",
  };
  size_t at = 0;
  for (const char* line : expectedInOrder) {
    // Each search starts from the previous match. The entries must therefore appear in this order,
    // but other text may lie between them, such as the header comment and blank lines.
    const size_t found = inf.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin\n" << inf;
    at = found;
  }
  // at holds the start of the last match. Adding that entry's length gives the file size only if
  // nothing follows the Depex lines.
  EXPECT_EQ(at + std::strlen(expectedInOrder[std::size(expectedInOrder) - 1]), inf.size());  // [Depex] ends the file
  // This checks only that the other driver's Depex contains this protocol line, not where it sits
  // or what surrounds it.
  EXPECT_NE(BuildInfFile(FindDriverPackage("board-config-driver")).find("  gSuperIoInfoProtocolGuid\n"), std::string::npos);
}

}  // namespace
}  // namespace fvpack
