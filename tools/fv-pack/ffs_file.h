// Firmware files and their sections (PI 1.8 volume 3, sections 2.2.3 and 2.2.4), written for a
// volume of erase polarity 1 and read back when a volume is assembled from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/firmware_volume.h"

namespace fvpack {

using Bytes = std::vector<uint8_t>;

// A section to write: its type, its data, and the alignment its data needs relative to the start
// of the volume (a power of two; every section's data gets 4 anyway).
struct Section {
  uint8_t Type = 0;
  Bytes Data;
  uint32_t DataAlignment = 4;
};

// The State byte of a valid file (header and data valid) where erase polarity is 1: the bits of
// EFI_FILE_HEADER_CONSTRUCTION, _HEADER_VALID and _DATA_VALID stored inverted.
inline constexpr uint8_t kValidFileState =
    static_cast<uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));

// Files at most this large keep the 24-byte header; larger ones are not written here.
inline constexpr uint32_t kMaxFileSize = 0xFFFFFF;
// The largest data alignment the attribute encodes without FFS_ATTRIB_DATA_ALIGNMENT_2.
inline constexpr uint32_t kMaxDataAlignment = 64 * 1024;

// A GUID in registry form, 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE, as file names are shown.
std::string GuidText(const EFI_GUID& Guid);

// Text as USER_INTERFACE and VERSION sections hold it: UCS-2, NUL-terminated. Text is ASCII.
Bytes Ucs2String(std::string_view Text);

// The data of a VERSION section: the build number, then the version text.
Bytes VersionSectionData(uint16_t BuildNumber, std::string_view Version);

// A dependency expression that holds once every one of Protocols is installed:
// PUSH g1, then PUSH gi AND for each further one, END. Protocols is not empty.
Bytes ConjunctionDepex(const std::vector<EFI_GUID>& Protocols);

// An FFS file of Type named Name holding Sections in order, with FFS_ATTRIB_CHECKSUM (the data
// sums to zero with the file checksum) and the state of a valid file. Each section starts 4-byte
// aligned in the file, zero bytes between. A section whose data needs more than the 8 bytes
// that file data always has gets it through the file's data-alignment attribute, with a RAW
// section in front of it where its offset inside the file falls short.
Bytes BuildFfsFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Section>& Sections);

// A pad file of Size bytes (a multiple of 8, header included), its data erased (0xFF).
Bytes BuildPadFile(uint32_t Size);

// The data alignment a file's attributes ask for.
uint32_t FileDataAlignment(uint8_t Attributes);

struct FfsFileInfo {
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint32_t DataAlignment = 1;
};

// Reads a file written for a volume of erase polarity 1: its size field equals the bytes given,
// its header and data checksums hold, its state is that of a valid file. Throws InputError
// naming Source otherwise.
FfsFileInfo ReadFfsFile(const Bytes& File, std::string_view Source);

}  // namespace fvpack
