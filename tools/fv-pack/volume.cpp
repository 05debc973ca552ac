#include "tools/fv-pack/volume.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tools/fv-pack/input_error.h"

namespace fvpack {

namespace {

constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

constexpr uint32_t kFileAlignment = 8;
constexpr uint8_t kErased = 0xFF;

// Readable, memory-mapped flash of erase polarity 1; the alignment field comes on top.
constexpr uint32_t kVolumeAttributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE |
                                       EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY;
constexpr int kVolumeAlignmentShift = 16;

// Flash is mapped below 4 GiB; a volume larger than that is a mistake in the size.
constexpr uint64_t kMaxVolumeSize = 0x100000000 - kVolumeBlockSize;

}  // namespace

Bytes BuildVolume(const std::vector<VolumeFile>& Files, uint64_t Size) {
  if (Size == 0 || Size % kVolumeBlockSize != 0 || Size > kMaxVolumeSize) {
    throw InputError("a volume of " + std::to_string(Size) + " bytes: the size must be a positive multiple of " +
                     std::to_string(kVolumeBlockSize) + " below 4 GiB");
  }
  Bytes volume(Size, kErased);
  std::vector<EFI_GUID> names;
  uint32_t volumeAlignment = kFileAlignment;
  uint64_t offset = kVolumeHeaderLength;
  auto place = [&](const Bytes& File, const std::string& Source) {
    if (offset + File.size() > Size) {
      throw InputError("the volume of " + std::to_string(Size) + " bytes is too small: " + Source + " would end at " +
                       std::to_string(offset + File.size()));
    }
    std::copy(File.begin(), File.end(), volume.begin() + static_cast<std::ptrdiff_t>(offset));
    offset = AlignUp(offset + File.size(), kFileAlignment);
  };

  for (const VolumeFile& file : Files) {
    const FfsFileInfo info = ReadFfsFile(file.Contents, file.Source);
    for (const EFI_GUID& name : names) {
      if (GuidEquals(name, info.Name)) throw InputError(file.Source + ": a second file named " + GuidText(name));
    }
    names.push_back(info.Name);
    // The file's data, behind its 24-byte header, must start on its alignment; a pad file, at
    // least a header long, takes up the space before it.
    const uint32_t alignment = std::max(info.DataAlignment, kFileAlignment);
    const uint64_t headerSize = sizeof(EFI_FFS_FILE_HEADER);
    if ((offset + headerSize) % alignment != 0) {
      const uint64_t start = AlignUp(offset + 2 * headerSize, alignment) - headerSize;
      place(BuildPadFile(static_cast<uint32_t>(start - offset)), "the pad file before " + file.Source);
    }
    place(file.Contents, file.Source);
    volumeAlignment = std::max(volumeAlignment, alignment);
  }

  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  header.FvLength = Size;
  header.Signature = EFI_FVH_SIGNATURE;
  header.Attributes = kVolumeAttributes | static_cast<uint32_t>(std::countr_zero(volumeAlignment)) << kVolumeAlignmentShift;
  header.HeaderLength = kVolumeHeaderLength;
  header.Revision = EFI_FVH_REVISION;
  const EFI_FV_BLOCK_MAP_ENTRY blockMap[2] = {{static_cast<uint32_t>(Size / kVolumeBlockSize), kVolumeBlockSize}, {0, 0}};
  std::memcpy(volume.data(), &header, sizeof(header));
  std::memcpy(volume.data() + sizeof(header), blockMap, sizeof(blockMap));

  // The header's 16-bit words, block map included, sum to zero.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kVolumeHeaderLength; i += 2) sum = static_cast<uint16_t>(sum + (volume[i] | volume[i + 1] << 8));
  const uint16_t checksum = static_cast<uint16_t>(-sum);
  std::memcpy(volume.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, sizeof(checksum));
  return volume;
}

}  // namespace fvpack
