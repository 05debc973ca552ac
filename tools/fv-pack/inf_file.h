// Binary module descriptions for a platform build that takes INF files: the driver's image and
// dependency-expression file, its name, file GUID and version, and the dependency expression in
// the INF grammar.
#pragma once

#include <string>

#include "tools/fv-pack/driver_package.h"

namespace fvpack {

// The INF file of Driver; it names <Name>.efi and <Name>.depex (the DriverDepex bytes) beside it.
std::string BuildInfFile(const DriverPackage& Driver);

}  // namespace fvpack
