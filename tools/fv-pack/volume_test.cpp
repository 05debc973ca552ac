// Volumes as written: the header a reader checks, where files land, pad files before aligned
// files, erased bytes elsewhere, and the volumes that cannot be made.
#include "tools/fv-pack/volume.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/fv-pack/input_error.h"

namespace fvpack {
namespace {

EFI_GUID Name(uint8_t N) { return {0x11111111u * N, 0, 0, {N, N, N, N, N, N, N, N}}; }

// A file of Size bytes in all: header and one RAW section.
Bytes FileOfSize(uint8_t N, size_t Size) {
  const size_t sectionData = Size - sizeof(EFI_FFS_FILE_HEADER) - sizeof(EFI_COMMON_SECTION_HEADER);
  return BuildFfsFile(Name(N), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Bytes(sectionData, N)}});
}

// A file whose data needs Alignment.
Bytes AlignedFile(uint8_t N, uint32_t Alignment) {
  return BuildFfsFile(Name(N), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Bytes(100, N), Alignment}});
}

EFI_FFS_FILE_HEADER HeaderAt(const Bytes& Volume, size_t Offset) {
  EFI_FFS_FILE_HEADER h;
  std::memcpy(&h, Volume.data() + Offset, sizeof(h));
  return h;
}

uint32_t Size24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

TEST(Volume, HeaderAndBlockMapAreWhatAReaderChecks) {
  const Bytes volume = BuildVolume({{"a.ffs", FileOfSize(1, 40)}}, 0x20000);
  ASSERT_EQ(volume.size(), 0x20000u);
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, volume.data(), sizeof(h));
  for (uint8_t b : h.ZeroVector) EXPECT_EQ(b, 0);
  EXPECT_TRUE(GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID));
  EXPECT_EQ(h.FvLength, 0x20000u);
  EXPECT_EQ(std::memcmp(&h.Signature, "_FVH", 4), 0);
  EXPECT_EQ(h.Attributes, EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE |
                              EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | 3u << 16);  // 8-byte aligned
  EXPECT_EQ(h.HeaderLength, 72);
  EXPECT_EQ(h.ExtHeaderOffset, 0);
  EXPECT_EQ(h.Reserved[0], 0);
  EXPECT_EQ(h.Revision, 2);
  EFI_FV_BLOCK_MAP_ENTRY map[2];
  std::memcpy(map, volume.data() + sizeof(h), sizeof(map));
  EXPECT_EQ(map[0].NumBlocks, 32u);
  EXPECT_EQ(map[0].Length, 4096u);
  EXPECT_EQ(map[1].NumBlocks, 0u);
  EXPECT_EQ(map[1].Length, 0u);
  uint16_t sum = 0;
  for (size_t i = 0; i < h.HeaderLength; i += 2) sum = static_cast<uint16_t>(sum + (volume[i] | volume[i + 1] << 8));
  EXPECT_EQ(sum, 0);
}

TEST(Volume, FilesFollowEachOther8ByteAlignedWithErasedBytesAndFreeSpaceToTheEnd) {
  const Bytes a = FileOfSize(1, 41), b = FileOfSize(2, 48), c = FileOfSize(3, 29);
  const Bytes volume = BuildVolume({{"a", a}, {"b", b}, {"c", c}}, 4096);
  // a at 72 to 113, b at 120 to 168, c at 168 to 197, free from 197 (the next file would be at 200).
  const struct {
    size_t Offset;
    const Bytes& File;
  } placed[] = {{72, a}, {120, b}, {168, c}};
  for (const auto& p : placed) EXPECT_TRUE(std::equal(p.File.begin(), p.File.end(), volume.begin() + p.Offset)) << p.Offset;
  for (size_t i : {113u, 114u, 119u}) EXPECT_EQ(volume[i], 0xFF) << i;
  for (size_t i = 197; i < volume.size(); ++i) ASSERT_EQ(volume[i], 0xFF) << i;
}

TEST(Volume, APadFileMovesAnAlignedFileOntoItsAlignment) {
  struct Case {
    size_t FirstSize;    // the file before the aligned one
    uint32_t Alignment;  // of the second file's data
    size_t SecondAt;     // where the second file's header goes
    uint32_t VolumeAlignmentField;
  } cases[] = {
      {40, 8, 112, 3},       // no attribute needed: 72 + 40 = 112
      {40, 16, 136, 4},      // data at 136 would be 8 off: a pad of 24 bytes (136 - 112) puts it at 160
      {32, 16, 104, 4},      // 72 + 32 = 104, data at 128: no pad file
      {40, 4096, 4072, 12},    // data at 4096
      {4000, 4096, 4072, 12},  // the first file ends where the second must start
      {3990, 4096, 8168, 12},  // ends at 4064: no room for a pad header before 4072
      {28, 128, 104, 7},
      {36, 128, 232, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.FirstSize) + " then " + std::to_string(c.Alignment));
    const Bytes first = FileOfSize(1, c.FirstSize);
    const Bytes second = AlignedFile(2, c.Alignment);
    const Bytes volume = BuildVolume({{"first", first}, {"second", second}}, 16384);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), volume.begin() + c.SecondAt));
    EXPECT_EQ((c.SecondAt + sizeof(EFI_FFS_FILE_HEADER)) % c.Alignment, 0u);
    const size_t firstEnd = (72 + first.size() + 7) / 8 * 8;
    if (firstEnd != c.SecondAt) {
      // The pad file fills exactly the space from the end of the first file to the second.
      const EFI_FFS_FILE_HEADER pad = HeaderAt(volume, firstEnd);
      EXPECT_EQ(pad.Type, EFI_FV_FILETYPE_FFS_PAD);
      EXPECT_EQ(Size24(pad.Size), c.SecondAt - firstEnd);
      EXPECT_NO_THROW(ReadFfsFile(Bytes(volume.begin() + firstEnd, volume.begin() + c.SecondAt), "pad"));
    }
    EFI_FIRMWARE_VOLUME_HEADER h;
    std::memcpy(&h, volume.data(), sizeof(h));
    EXPECT_EQ((h.Attributes & EFI_FVB2_ALIGNMENT) >> 16, c.VolumeAlignmentField);
  }
}

TEST(Volume, VolumesThatCannotBeMadeAreRefusedWithTheReason) {
  const Bytes file = FileOfSize(1, 4096 - 72);  // fills a 4 KiB volume to the byte
  EXPECT_NO_THROW(BuildVolume({{"full.ffs", file}}, 4096));
  const Bytes bigger = FileOfSize(1, 4096 - 72 + 4);
  Bytes notFfs = file;
  notFfs[0] ^= 1;
  const struct {
    const char* Name;
    std::vector<VolumeFile> Files;
    uint64_t Size;
    const char* Message;
  } cases[] = {
      {"empty", {}, 0, "a volume of 0 bytes: the size must be a positive multiple of 4096 below 4 GiB"},
      {"odd size", {}, 5000, "a volume of 5000 bytes: the size must be a positive multiple of 4096 below 4 GiB"},
      {"4 GiB", {}, 0x100000000, "a volume of 4294967296 bytes: the size must be a positive multiple of 4096 below 4 GiB"},
      {"too small", {{"big.ffs", bigger}}, 4096, "the volume of 4096 bytes is too small: big.ffs would end at 4100"},
      {"second does not fit", {{"a.ffs", FileOfSize(1, 2048)}, {"b.ffs", FileOfSize(2, 2048)}}, 4096,
       "the volume of 4096 bytes is too small: b.ffs would end at 4168"},
      {"pad does not fit", {{"a.ffs", FileOfSize(1, 4008)}, {"b.ffs", AlignedFile(2, 16)}}, 4096,
       "the volume of 4096 bytes is too small: the pad file before b.ffs would end at 4104"},
      {"same name", {{"a.ffs", FileOfSize(1, 40)}, {"b.ffs", FileOfSize(1, 48)}}, 4096,
       "b.ffs: a second file named 11111111-0000-0000-0101-010101010101"},
      {"no FFS file", {{"x.ffs", notFfs}}, 4096, "x.ffs: no FFS file: its header checksum does not hold"},
  };
  for (const auto& c : cases) {
    try {
      BuildVolume(c.Files, c.Size);
      ADD_FAILURE() << c.Name << ": built";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    }
  }
}

}  // namespace
}  // namespace fvpack
