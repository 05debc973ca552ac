// Firmware volumes (PI 1.8 volume 3, section 3.2.1) of the FFS2 file system, as flash holds them:
// erase polarity 1, a block map of 4 KiB blocks, files 8-byte aligned with erased bytes between
// them, pad files where a file's data alignment needs one, erased free space to the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv-pack/ffs_file.h"

namespace fvpack {

inline constexpr uint32_t kVolumeBlockSize = 4096;

// Header and block map: the 56-byte header, one map entry and the terminating zero entry.
inline constexpr uint32_t kVolumeHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);

struct VolumeFile {
  std::string Source;  // where the file came from, for messages
  Bytes Contents;      // a whole FFS file, as ReadFfsFile takes it
};

// A volume of Size bytes (a positive multiple of the block size) holding Files in order. Throws
// InputError for a file that is no FFS file of this polarity, two files of the same name, or a
// volume too small for them.
Bytes BuildVolume(const std::vector<VolumeFile>& Files, uint64_t Size);

}  // namespace fvpack
