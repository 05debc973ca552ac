/*
 * Renders a DriverPackage as the text of an INF file. The Defines section comes from the driver's
 * UI name, file GUID and version. The Binaries.X64 section names <Name>.efi and <Name>.depex. The
 * Depex section joins each dependency protocol's CName with AND.
 */
#include "tools/fv-pack/inf_file.h"

namespace fvpack {

std::string BuildInfFile(const DriverPackage& Driver) {
  const std::string name = Driver.Name;
  std::string depex;
  // Each protocol gets its own line, indented two spaces, and every line but the last ends in "
  // AND". With no protocols, depex stays empty and the Depex section holds only a blank line.
  for (const DepexProtocol& p : Driver.Depex) depex += (depex.empty() ? "  " : " AND\n  ") + std::string(p.CName);

  // The file paths use Name, but BASE_NAME uses UiName, and the two can differ: tcg2-driver
  // against Tcg2Driver.
  return "## @file\n"
         "#  " + name + ".efi, a prebuilt DXE driver, for a platform build.\n"
         "#  Written by fv-pack from the data that " + name + ".ffs is made of.\n"
         "##\n"
         "\n"
         "[Defines]\n"
         "  INF_VERSION    = 0x00010005\n"
         "  BASE_NAME      = " + Driver.UiName + "\n"
         "  FILE_GUID      = " + GuidText(Driver.FileGuid) + "\n"
         "  MODULE_TYPE    = DXE_DRIVER\n"
         "  VERSION_STRING = " + Driver.Version + "\n"
         "\n"
         "[Binaries.X64]\n"
         "  PE32|" + name + ".efi|*\n"
         "  DXE_DEPEX|" + name + ".depex|*\n"
         "\n"
         "# The expression the DXE_DEPEX file holds. The protocol names are those of the PI standard\n"
         "# and of the platform's own declarations of the protocols it provides to this driver.\n"
         "[Depex]\n" + depex + "\n";
}

}  // namespace fvpack
