/*
 * Writes and reads FFS files with the 24-byte header for a volume of erase polarity 1.
 * BuildFfsFile lays out the sections 4-byte aligned and puts a RAW filler section in front of any
 * whose data would miss its alignment. It encodes the largest alignment in the attributes, and
 * MakeFile wraps the result with both checksums and the valid state. ReadFfsFile checks the same
 * properties on a given file and reports its name, type and alignment. The UCS-2, VERSION-data,
 * GUID-text and depex helpers build the contents callers place in sections.
 */
#include "tools/fv-pack/ffs_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

#include "tools/fv-pack/input_error.h"

namespace fvpack {

namespace {

// The data alignments FFS_ATTRIB_DATA_ALIGNMENT encodes in bits 3-5, then the same values with
// FFS_ATTRIB_DATA_ALIGNMENT_2.
constexpr uint32_t kAlignments[2][8] = {
    {1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024},
    {128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024, 2048 * 1024, 4096 * 1024, 8192 * 1024, 16384 * 1024}};
// Bits 3-5 of Attributes index a row of kAlignments; e.g. index 5 is stored as 0x28 and means 4
// KiB.
constexpr int kAlignmentShift = 3;

// File data starts 8-byte aligned: files do, and their header is 24 bytes.
constexpr uint32_t kInherentDataAlignment = 8;

// Byte sum modulo 256; the unsigned running total is cut to its low byte only at the end, which
// gives the same result.
uint8_t Sum8(const uint8_t* Data, size_t Size) {
  return static_cast<uint8_t>(std::accumulate(Data, Data + Size, 0u));
}

// The byte that makes the others sum to zero modulo 256: bytes summing to 0x30 give 0xD0.
uint8_t ChecksumOf(const uint8_t* Data, size_t Size) { return static_cast<uint8_t>(-Sum8(Data, Size)); }

// E.g. AlignUp(13, 4) is 16 and AlignUp(16, 4) stays 16.
size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// Little-endian in three bytes, so sizes above 0xFFFFFF cannot be stored, hence the kMaxFileSize
// checks.
void PutSize24(uint8_t* Field, uint32_t Size) {
  Field[0] = static_cast<uint8_t>(Size);
  Field[1] = static_cast<uint8_t>(Size >> 8);
  Field[2] = static_cast<uint8_t>(Size >> 16);
}

uint32_t Size24(const uint8_t* Field) { return Field[0] | Field[1] << 8 | Field[2] << 16; }

// Appends a section with its 4-byte header.
void AppendSection(Bytes& Out, uint8_t Type, const Bytes& Data) {
  // The size field counts the 4-byte header as well as the data.
  const size_t size = sizeof(EFI_COMMON_SECTION_HEADER) + Data.size();
  if (size > kMaxFileSize) throw InputError("a section of " + std::to_string(size) + " bytes does not fit an FFS file");
  EFI_COMMON_SECTION_HEADER header{};
  PutSize24(header.Size, static_cast<uint32_t>(size));
  header.Type = Type;
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  Out.insert(Out.end(), raw, raw + sizeof(header));
  Out.insert(Out.end(), Data.begin(), Data.end());
}

// The attribute bits for data aligned to at least Alignment: the smallest encoded value that
// covers it.
uint8_t AlignmentAttribute(uint32_t Alignment) {
  if (Alignment <= kInherentDataAlignment) return 0;
  if (Alignment > kMaxDataAlignment) {
    throw InputError("data alignment of " + std::to_string(Alignment) + " bytes: FFS files here go up to " +
                     std::to_string(kMaxDataAlignment));
  }
  const uint32_t* table = kAlignments[0];
  const int index = static_cast<int>(std::lower_bound(table, table + 8, Alignment) - table);
  return static_cast<uint8_t>(index << kAlignmentShift);
}

// A file of Type around Data with FFS_ATTRIB_CHECKSUM and the alignment bits, both checksums
// and the valid state filled in.
Bytes MakeFile(const EFI_GUID& Name, uint8_t Type, uint8_t AlignmentBits, const Bytes& Data) {
  // The size counts header plus data and must fit the 24-bit field.
  const size_t size = sizeof(EFI_FFS_FILE_HEADER) + Data.size();
  if (size > kMaxFileSize) throw InputError("an FFS file of " + std::to_string(size) + " bytes is too large");
  // Zero-initialized, so the checksum and State fields are still zero when the header checksum is
  // taken.
  EFI_FFS_FILE_HEADER header{};
  header.Name = Name;
  header.Type = Type;
  header.Attributes = FFS_ATTRIB_CHECKSUM | AlignmentBits;
  PutSize24(header.Size, static_cast<uint32_t>(size));
  // The header checksum takes HeaderChecksum, FileChecksum and State as zero.
  header.HeaderChecksum = ChecksumOf(reinterpret_cast<const uint8_t*>(&header), sizeof(header));
  // The data sums to zero together with this byte, which is what FFS_ATTRIB_CHECKSUM promises a
  // reader.
  header.FileChecksum = ChecksumOf(Data.data(), Data.size());
  // State is set only after the header checksum, so it stays out of that sum, as ReadFfsFile
  // expects.
  header.State = kValidFileState;
  Bytes file(sizeof(header));
  std::memcpy(file.data(), &header, sizeof(header));
  file.insert(file.end(), Data.begin(), Data.end());
  return file;
}

}  // namespace

// 36 characters plus the terminator.
std::string GuidText(const EFI_GUID& Guid) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return text;
}

// Each char becomes a low byte with a zero high byte, then a two-byte terminator: "Ab" gives
// 'A',0,'b',0,0,0.
Bytes Ucs2String(std::string_view Text) {
  Bytes out;
  for (char c : Text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.insert(out.end(), {0, 0});
  return out;
}

Bytes VersionSectionData(uint16_t BuildNumber, std::string_view Version) {
  // Build number little-endian first: 0x0102 gives 02 01, then the UCS-2 version text.
  Bytes out{static_cast<uint8_t>(BuildNumber), static_cast<uint8_t>(BuildNumber >> 8)};
  const Bytes text = Ucs2String(Version);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Postfix: the first GUID is pushed alone, and each further one is pushed and then ANDed with the
// stack's top; an empty list yields END alone.
Bytes ConjunctionDepex(const std::vector<EFI_GUID>& Protocols) {
  Bytes out;
  for (size_t i = 0; i < Protocols.size(); ++i) {
    out.push_back(EFI_DEP_PUSH);
    const auto* guid = reinterpret_cast<const uint8_t*>(&Protocols[i]);
    out.insert(out.end(), guid, guid + sizeof(EFI_GUID));
    if (i > 0) out.push_back(EFI_DEP_AND);
  }
  out.push_back(EFI_DEP_END);
  return out;
}

Bytes BuildFfsFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Section>& Sections) {
  // The file's alignment is the largest any section asks for; starting at 1 keeps it at least 1
  // for an empty section list.
  uint32_t fileAlignment = 1;
  for (const Section& s : Sections) fileAlignment = std::max(fileAlignment, s.DataAlignment);
  const uint8_t alignmentBits = AlignmentAttribute(fileAlignment);

  // Offsets count from the start of the file data, which sits at a multiple of the encoded
  // alignment in the volume, so a section's data is aligned when its offset is.
  Bytes data;
  for (const Section& s : Sections) {
    // Zero bytes pad each section header to a 4-byte boundary.
    data.resize(AlignUp(data.size(), 4), 0);
    const size_t dataOffset = data.size() + sizeof(EFI_COMMON_SECTION_HEADER);
    // E.g. after an 8-byte section, data would start at 12; for alignment 8, fill is AlignUp(16,
    // 8) − 12 = 4, a RAW header with no data, so the header lands at 12 and the data at 16. Adding
    // a header before rounding keeps fill at least 4 when the gap is shorter.
    if (dataOffset % s.DataAlignment != 0) {
      // The smallest RAW section (a header at least) that moves the next data onto the boundary.
      const size_t fill = AlignUp(dataOffset + sizeof(EFI_COMMON_SECTION_HEADER), s.DataAlignment) - dataOffset;
      AppendSection(data, EFI_SECTION_RAW, Bytes(fill - sizeof(EFI_COMMON_SECTION_HEADER), 0));
    }
    AppendSection(data, s.Type, s.Data);
  }
  return MakeFile(Name, Type, alignmentBits, data);
}

// Size must be at least the 24-byte header; the name is all 0xFF bytes and the data erased.
Bytes BuildPadFile(uint32_t Size) {
  EFI_GUID name;
  std::memset(&name, 0xFF, sizeof(name));
  return MakeFile(name, EFI_FV_FILETYPE_FFS_PAD, 0, Bytes(Size - sizeof(EFI_FFS_FILE_HEADER), 0xFF));
}

// FFS_ATTRIB_DATA_ALIGNMENT_2 selects the second row; e.g. 0x3A, with that bit and bits 3-5 equal
// to 7, gives 16 MiB.
uint32_t FileDataAlignment(uint8_t Attributes) {
  const int table = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? 1 : 0;
  return kAlignments[table][(Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> kAlignmentShift];
}

FfsFileInfo ReadFfsFile(const Bytes& File, std::string_view Source) {
  const std::string what = std::string(Source) + ": ";
  EFI_FFS_FILE_HEADER header;
  if (File.size() < sizeof(header)) throw InputError(what + "too short for an FFS file header");
  std::memcpy(&header, File.data(), sizeof(header));
  // Refused before the 24-bit size is read, since a large file's size is not held in that field.
  if (header.Attributes & FFS_ATTRIB_LARGE_FILE) throw InputError(what + "large FFS files are not taken");
  if (Size24(header.Size) != File.size()) {
    throw InputError(what + "no FFS file: its header gives " + std::to_string(Size24(header.Size)) +
                     " bytes, the file has " + std::to_string(File.size()));
  }
  // The header is summed with FileChecksum and State zeroed, as it was when written;
  // HeaderChecksum stays in and brings the sum to zero.
  EFI_FFS_FILE_HEADER summed = header;
  summed.FileChecksum = 0;
  summed.State = 0;
  if (Sum8(reinterpret_cast<const uint8_t*>(&summed), sizeof(summed)) != 0) {
    throw InputError(what + "no FFS file: its header checksum does not hold");
  }
  const uint8_t* data = File.data() + sizeof(header);
  const size_t dataSize = File.size() - sizeof(header);
  // With FFS_ATTRIB_CHECKSUM the data plus FileChecksum must sum to zero; without it FileChecksum
  // must be the fixed value.
  const bool dataOk = (header.Attributes & FFS_ATTRIB_CHECKSUM)
                          ? static_cast<uint8_t>(Sum8(data, dataSize) + header.FileChecksum) == 0
                          : header.FileChecksum == FFS_FIXED_CHECKSUM;
  if (!dataOk) throw InputError(what + "the FFS file's data checksum does not hold");
  // The whole byte is compared, so a state with any bit set or cleared beyond the valid one is
  // refused.
  if (header.State != kValidFileState) {
    throw InputError(what + "the FFS file's state is not that of a valid file in a volume of erase polarity 1");
  }
  return {header.Name, header.Type, FileDataAlignment(header.Attributes)};
}

}  // namespace fvpack
