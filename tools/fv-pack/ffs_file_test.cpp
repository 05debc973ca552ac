// FFS files as written and read back: checksums, state, section layout and alignment, the
// dependency-expression encoding, and the files the reader refuses.
#include "tools/fv-pack/ffs_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "tools/fv-pack/input_error.h"

namespace fvpack {
namespace {

constexpr EFI_GUID kName = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
// Distinct repeating byte patterns, so a misplaced or reordered GUID shows up in the depex bytes.
constexpr EFI_GUID kGuidA = {0xAAAAAAAA, 0xAAAA, 0xAAAA, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}};
constexpr EFI_GUID kGuidB = {0xBBBBBBBB, 0xBBBB, 0xBBBB, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}};
constexpr EFI_GUID kGuidC = {0xCCCCCCCC, 0xCCCC, 0xCCCC, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}};

// The same modulo-256 byte sum the writer uses for its checksums.
uint8_t Sum(const uint8_t* Data, size_t Size) { return static_cast<uint8_t>(std::accumulate(Data, Data + Size, 0u)); }
uint32_t Size24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

// The GUID's in-memory bytes, as ConjunctionDepex copies them into the expression.
Bytes GuidBytes(const EFI_GUID& Guid) {
  const auto* p = reinterpret_cast<const uint8_t*>(&Guid);
  return Bytes(p, p + sizeof(Guid));
}

struct ParsedSection {
  size_t Offset;  // of the header, from the start of the file
  uint8_t Type;
  Bytes Data;
};

// The sections of a file as a reader walks them: each at the next 4-byte boundary.
std::vector<ParsedSection> Sections(const Bytes& File) {
  std::vector<ParsedSection> out;
  size_t at = sizeof(EFI_FFS_FILE_HEADER);
  // Assumes no RAW filler is unexpected: every section, fillers included, is returned in file
  // order.
  while (at < File.size()) {
    const uint32_t size = Size24(&File[at]);
    EXPECT_GE(size, 4u);
    EXPECT_LE(at + size, File.size());
    // Stops at a malformed size after reporting it; a size of 0 would otherwise loop forever.
    if (size < 4 || at + size > File.size()) break;
    out.push_back({at, File[at + 3], Bytes(File.begin() + at + 4, File.begin() + at + size)});
    // The next header starts at the first 4-byte boundary after this section's end.
    at = (at + size + 3) / 4 * 4;
  }
  return out;
}

TEST(Depex, EveryProtocolIsPushedAndAndedThenEnd) {
  const uint8_t push = EFI_DEP_PUSH, andOp = EFI_DEP_AND, end = EFI_DEP_END;
  auto concat = [](std::initializer_list<Bytes> Parts) {
    Bytes out;
    for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes a = GuidBytes(kGuidA), b = GuidBytes(kGuidB), c = GuidBytes(kGuidC);
  struct Case {
    std::vector<EFI_GUID> Protocols;
    Bytes Expected;
  } cases[] = {
      {{kGuidA}, concat({{push}, a, {end}})},
      {{kGuidA, kGuidB}, concat({{push}, a, {push}, b, {andOp}, {end}})},
      {{kGuidA, kGuidB, kGuidC}, concat({{push}, a, {push}, b, {andOp}, {push}, c, {andOp}, {end}})},
  };
  // One protocol has no AND; each later one adds PUSH, its GUID and AND before the final END.
  for (const Case& k : cases) EXPECT_EQ(ConjunctionDepex(k.Protocols), k.Expected) << k.Protocols.size();
}

TEST(SectionText, Ucs2WithATerminatingNulAndTheBuildNumberFirst) {
  // An empty string still gets its two-byte terminator.
  EXPECT_EQ(Ucs2String(""), (Bytes{0, 0}));
  EXPECT_EQ(Ucs2String("Ab"), (Bytes{'A', 0, 'b', 0, 0, 0}));
  // The build number comes first, low byte first, then the version in UCS-2 with its terminator.
  EXPECT_EQ(VersionSectionData(0x0102, "1.0"), (Bytes{0x02, 0x01, '1', 0, '.', 0, '0', 0, 0, 0}));
}

TEST(GuidText, RegistryFormatUpperCase) {
  EXPECT_EQ(GuidText({0x872ADE14, 0xBD7F, 0x4AF6, {0xAF, 0x8D, 0xA8, 0xDC, 0x73, 0xCA, 0x1F, 0xBE}}),
            "872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE");
  // Leading zeros are kept in every field, and hex digits are upper case.
  EXPECT_EQ(GuidText({0x0000000A, 0x000B, 0x000C, {0, 1, 2, 3, 4, 5, 6, 7}}), "0000000A-000B-000C-0001-020304050607");
}

TEST(FfsFile, ChecksumsStateAndSizeHoldForAnyContents) {
  // Section data sizes chosen so that every remainder modulo 4 leaves its padding.
  const std::vector<std::vector<size_t>> layouts = {{}, {0}, {1}, {1, 2, 3}, {5, 4, 7, 6}, {4000}};
  for (const auto& sizes : layouts) {
    std::vector<Section> sections;
    // Types count down from 0x19 so each position has its own type and a reordering would show.
    for (size_t i = 0; i < sizes.size(); ++i) sections.push_back({static_cast<uint8_t>(0x19 - i), Bytes(sizes[i], 0xC3)});
    const Bytes file = BuildFfsFile(kName, EFI_FV_FILETYPE_DRIVER, sections);
    SCOPED_TRACE(testing::PrintToString(sizes));

    ASSERT_GE(file.size(), sizeof(EFI_FFS_FILE_HEADER));
    EFI_FFS_FILE_HEADER header;
    std::memcpy(&header, file.data(), sizeof(header));
    EXPECT_TRUE(GuidEquals(header.Name, kName));
    EXPECT_EQ(header.Type, EFI_FV_FILETYPE_DRIVER);
    EXPECT_EQ(header.Attributes, FFS_ATTRIB_CHECKSUM);
    EXPECT_EQ(Size24(header.Size), file.size());
    EXPECT_EQ(header.State, 0xF8);  // header and data valid, stored inverted
    // The header sums to zero with the file checksum and the state taken as zero; the data
    // sums to zero with the file checksum.
    EXPECT_EQ(static_cast<uint8_t>(Sum(file.data(), sizeof(header)) - header.FileChecksum - header.State), 0);
    EXPECT_EQ(static_cast<uint8_t>(Sum(file.data() + sizeof(header), file.size() - sizeof(header)) + header.FileChecksum), 0);

    // Sections in order, each 4-byte aligned, zeros between, the file ending with the last.
    const std::vector<ParsedSection> parsed = Sections(file);
    ASSERT_EQ(parsed.size(), sizes.size());
    size_t expectedOffset = sizeof(EFI_FFS_FILE_HEADER);
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(parsed[i].Offset, expectedOffset);
      EXPECT_EQ(parsed[i].Type, sections[i].Type);
      EXPECT_EQ(parsed[i].Data, sections[i].Data);
      // E.g. sizes {1, 2, 3}: sections end at 29, 38 and 47, headers start at 24, 32 and 40, and
      // the file is 47 bytes with no padding after the last.
      const size_t end = expectedOffset + 4 + sizes[i];
      expectedOffset = (end + 3) / 4 * 4;
      if (i + 1 < sizes.size()) {
        for (size_t p = end; p < expectedOffset; ++p) EXPECT_EQ(file[p], 0) << p;
      } else {
        EXPECT_EQ(file.size(), end);
      }
    }
    // The reader must accept every file the writer produced.
    const FfsFileInfo info = ReadFfsFile(file, "f.ffs");
    EXPECT_TRUE(GuidEquals(info.Name, kName));
    EXPECT_EQ(info.Type, EFI_FV_FILETYPE_DRIVER);
  }
}

TEST(FfsFile, ASectionGetsItsDataAlignmentThroughTheAttributeAndARawSectionBeforeIt) {
  struct Case {
    size_t LeadingData;  // bytes of the section before the aligned one
    uint32_t Alignment;
    uint8_t AttributeBits;  // FFS_ATTRIB_DATA_ALIGNMENT
    bool Filler;
  } cases[] = {
      {0, 4, 0x00, false},
      {4, 8, 0x00, true},         // data at 12 of the file data: a filler brings it to 16
      {0, 8, 0x00, false},        // data at offset 8
      {56, 16, 0x08, false},      // data at 64: a depex of three protocols before it
      {0, 16, 0x08, true},        // data at 8 falls short of 16
      {56, 32, 0x10, false},      // 32 is encoded as 128
      {56, 128, 0x10, true},
      {56, 512, 0x18, true},
      {56, 1024, 0x20, true},
      {56, 4096, 0x28, true},
      {56, 8192, 0x30, true},     // encoded as 32 KiB
      {56, 32768, 0x30, true},
      {56, 65536, 0x38, true},
      {65520, 16, 0x08, true},    // data at 65528 after a long section
  };
  // E.g. {56, 16}: the depex section is 60 bytes, so the PE32 header sits at 60 of the file data
  // and its data at 64, a multiple of 16, with no filler and bits 0x08. With 128 instead, 64 falls
  // short, and a 64-byte RAW filler moves the data to 128.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.LeadingData) + " then " + std::to_string(c.Alignment));
    const Bytes file = BuildFfsFile(kName, EFI_FV_FILETYPE_DRIVER,
                                    {{EFI_SECTION_DXE_DEPEX, Bytes(c.LeadingData, 1)},
                                     {EFI_SECTION_PE32, Bytes(100, 2), c.Alignment},
                                     {EFI_SECTION_VERSION, Bytes(6, 3)}});
    EXPECT_EQ(file[offsetof(EFI_FFS_FILE_HEADER, Attributes)], FFS_ATTRIB_CHECKSUM | c.AttributeBits);
    // For 8 or less no attribute bits are set, so the decoded alignment is only required to be at
    // least 1.
    EXPECT_GE(FileDataAlignment(file[offsetof(EFI_FFS_FILE_HEADER, Attributes)]), c.Alignment > 8 ? c.Alignment : 1);
    const std::vector<ParsedSection> parsed = Sections(file);
    std::vector<uint8_t> types;
    for (const ParsedSection& s : parsed) types.push_back(s.Type);
    const bool filler = c.Filler;
    if (filler) {
      EXPECT_EQ(types, (std::vector<uint8_t>{EFI_SECTION_DXE_DEPEX, EFI_SECTION_RAW, EFI_SECTION_PE32, EFI_SECTION_VERSION}));
    } else {
      EXPECT_EQ(types, (std::vector<uint8_t>{EFI_SECTION_DXE_DEPEX, EFI_SECTION_PE32, EFI_SECTION_VERSION}));
    }
    const ParsedSection& pe = parsed[filler ? 2 : 1];
    // Offset counts from the file start; subtracting the file header gives the offset within file
    // data, which is what must be aligned.
    EXPECT_EQ((pe.Offset + 4 - sizeof(EFI_FFS_FILE_HEADER)) % c.Alignment, 0u);
    EXPECT_EQ(pe.Data, Bytes(100, 2));
    if (filler) {
      EXPECT_LT(parsed[1].Data.size(), c.Alignment);  // the smallest filler that does it
    }
    EXPECT_NO_THROW(ReadFfsFile(file, "f.ffs"));
  }
  // 128 KiB is above kMaxDataAlignment, so building throws.
  EXPECT_THROW(BuildFfsFile(kName, EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_PE32, Bytes(8), 128 * 1024}}), InputError);
}

TEST(FfsFile, TheAlignmentAttributeDecodesBothRanges) {
  const struct {
    uint8_t Attributes;
    uint32_t Alignment;
  } cases[] = {{0x00, 1}, {0x08, 16}, {0x10, 128}, {0x18, 512}, {0x20, 1024}, {0x28, 4096}, {0x30, 32768},
               {0x38, 65536}, {0x40, 1}, {0x02, 128 * 1024}, {0x3A, 16 * 1024 * 1024}};
  for (const auto& c : cases) EXPECT_EQ(FileDataAlignment(c.Attributes), c.Alignment) << int(c.Attributes);
}

TEST(FfsFile, PadFileIsAValidFileOfErasedData) {
  // 24 is a pad file of header alone, with no data bytes.
  for (uint32_t size : {24u, 32u, 4096u}) {
    const Bytes pad = BuildPadFile(size);
    ASSERT_EQ(pad.size(), size);
    const FfsFileInfo info = ReadFfsFile(pad, "pad");
    EXPECT_EQ(info.Type, EFI_FV_FILETYPE_FFS_PAD);
    for (size_t i = sizeof(EFI_FFS_FILE_HEADER); i < pad.size(); ++i) ASSERT_EQ(pad[i], 0xFF) << i;
  }
}

TEST(FfsFile, TheReaderRefusesFilesThatAreNotValidFfsFilesOfThisPolarity) {
  const Bytes good = BuildFfsFile(kName, EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_RAW, Bytes(10, 7)}});
  auto changed = [&good](size_t At, uint8_t Xor) {
    Bytes b = good;
    b[At] ^= Xor;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  // FFS_FIXED_CHECKSUM without FFS_ATTRIB_CHECKSUM is accepted; another value is not.
  Bytes fixed = changed(offsetof(EFI_FFS_FILE_HEADER, Attributes), FFS_ATTRIB_CHECKSUM);
  fixed[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] += FFS_ATTRIB_CHECKSUM;
  fixed[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = FFS_FIXED_CHECKSUM;
  EXPECT_NO_THROW(ReadFfsFile(fixed, "f.ffs"));
  Bytes fixedWrong = fixed;
  fixedWrong[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = 0xAB;
  Bytes large = changed(offsetof(EFI_FFS_FILE_HEADER, Attributes), FFS_ATTRIB_LARGE_FILE);
  // Setting FFS_ATTRIB_LARGE_FILE raises the header sum, and lowering HeaderChecksum compensates,
  // so only the large-file refusal can apply.
  large[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] -= FFS_ATTRIB_LARGE_FILE;

  const struct {
    const char* Name;
    Bytes File;
    const char* Message;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 23), "f.ffs: too short for an FFS file header"},
      {"cut", Bytes(good.begin(), good.end() - 1), "f.ffs: no FFS file: its header gives 38 bytes, the file has 37"},
      {"longer", longer, "f.ffs: no FFS file: its header gives 38 bytes, the file has 39"},
      {"name", changed(0, 1), "f.ffs: no FFS file: its header checksum does not hold"},
      {"data", changed(30, 1), "f.ffs: the FFS file's data checksum does not hold"},
      {"fixed", fixedWrong, "f.ffs: the FFS file's data checksum does not hold"},
      {"state", changed(offsetof(EFI_FFS_FILE_HEADER, State), 0xFF),
       "f.ffs: the FFS file's state is not that of a valid file in a volume of erase polarity 1"},
      {"large", large, "f.ffs: large FFS files are not taken"},
  };
  // The reader checks the large-file bit, then size, header sum, data sum and state in that order,
  // and each case breaks only the property its message names, so that message must be the one
  // thrown.
  for (const auto& c : cases) {
    try {
      ReadFfsFile(c.File, "f.ffs");
      ADD_FAILURE() << c.Name << ": taken";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    }
  }
}

}  // namespace
}  // namespace fvpack
