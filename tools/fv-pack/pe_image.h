// What packaging reads from a driver image: that it is an x64 PE32+ boot-service or runtime
// driver, and the alignment its data needs inside the volume.
#pragma once

#include <cstdint>
#include <string_view>

#include "tools/fv-pack/ffs_file.h"

namespace fvpack {

struct DriverImage {
  // The DXE core copies an image to pages of its own before running it, so the image needs no
  // more than the 4 bytes every section's data has (4). An image whose file alignment equals its
  // section alignment is laid out in the file as in memory and can run where it lies; it keeps
  // its sections aligned only when its data starts on that alignment.
  uint32_t DataAlignment = 4;
};

// Throws InputError naming Source when File is not such an image or its headers do not fit in it.
DriverImage ReadDriverImage(const Bytes& File, std::string_view Source);

}  // namespace fvpack
