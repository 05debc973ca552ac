// The packaging data of the drivers we ship, in one table: file names, user-interface names,
// versions and dependency expressions. The FFS files and the INF files both come from it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/fv-pack/ffs_file.h"

namespace fvpack {

// A protocol a dependency expression waits for, with the C name a platform build declares it by.
struct DepexProtocol {
  const char* CName;
  EFI_GUID Guid;
};

struct DriverPackage {
  const char* Name;    // build name: <Name>.efi is the image, <Name>.ffs and <Name>.inf its packages
  EFI_GUID FileGuid;   // the FFS file name
  const char* UiName;  // USER_INTERFACE section, and BASE_NAME of the INF file
  const char* Version;
  uint16_t BuildNumber;
  std::vector<DepexProtocol> Depex;  // the driver starts once all of them are installed
};

const std::vector<DriverPackage>& DriverPackages();

// The driver of that build name; throws InputError naming the known ones otherwise.
const DriverPackage& FindDriverPackage(std::string_view Name);

// The driver's dependency expression, as its DXE_DEPEX section holds it.
Bytes DriverDepex(const DriverPackage& Driver);

// The driver's FFS file: EFI_FV_FILETYPE_DRIVER with sections DXE_DEPEX, PE32 (Image, checked
// to be a PE32+ driver, named Source in messages), USER_INTERFACE and VERSION.
Bytes BuildDriverFile(const DriverPackage& Driver, const Bytes& Image, std::string_view Source);

}  // namespace fvpack
