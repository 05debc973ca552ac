// The loader against hand-made images: what lands where with which protection, rebasing, the
// refusal of every malformed or unsuitable image, and the call of the entry point.
#include "sim/loader/image_loader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/loader/test_pe_builder.h"

namespace sim {
namespace {

using testing::FreeAddress;
using testing::kCode;
using testing::kData;
using testing::NtField;
using testing::Poke;
using testing::SectionField;
using testing::TestImage;
using testing::TestSection;

// mov %rdx,%rax; ret: under the Microsoft convention, returns the second argument.
const std::vector<uint8_t> kReturnSecondArgument = {0x48, 0x89, 0xD0, 0xC3};
// mov %rcx,%rax; ret: returns the first argument.
const std::vector<uint8_t> kReturnFirstArgument = {0x48, 0x89, 0xC8, 0xC3};

// Keeps a page at an address so that an image preferring it must go elsewhere.
class Occupied {
 public:
  // MAP_FIXED_NOREPLACE will not take a page that is already mapped, so the check confirms the
  // page really sits at Address.
  explicit Occupied(uint64_t Address)
      : page_(mmap(reinterpret_cast<void*>(Address), 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)) {
    EXPECT_EQ(page_, reinterpret_cast<void*>(Address));
  }
  // Releases the address, so the next case or iteration can map there again.
  ~Occupied() { munmap(page_, 4096); }

 private:
  void* page_;
};

// The protection of the page at Address, as "r-x" and so on, from /proc/self/maps.
std::string ProtectionAt(const void* Address) {
  // Each line starts with "start-end perms"; the first three characters of perms are r, w and x,
  // and the fourth, the private or shared flag, is dropped.
  std::ifstream maps("/proc/self/maps");
  const auto address = reinterpret_cast<uint64_t>(Address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    uint64_t start = 0, end = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> start >> dash >> end >> perms;
    if (address >= start && address < end) return perms.substr(0, 3);
  }
  return "unmapped";
}

// .data holds only 16 bytes of file data but has a virtual size of 0x1800, so it spans two pages
// and the rest must be zero-filled.
TestImage TwoSectionImage(uint64_t Base) {
  TestImage t;
  t.ImageBase = Base;
  t.Sections = {TestSection{".text", kCode, kReturnSecondArgument},
                TestSection{".data", kData, std::vector<uint8_t>(16, 0x5A), 0x1800}};
  return t;
}

TEST(ImageLoader, MapsHeadersAndSectionsWithTheirProtections) {
  TestImage t = TwoSectionImage(FreeAddress(0x10000));
  t.Sections.push_back(TestSection{".rdata", testing::kReadOnly, {1, 2, 3}});
  const std::vector<uint8_t> file = t.Build();
  LoadResult r = LoadImage(file);
  ASSERT_NE(r.Image, nullptr) << r.Error;
  const uint8_t* base = r.Image->Base();
  EXPECT_FALSE(r.Image->Rebased());
  EXPECT_EQ(reinterpret_cast<uint64_t>(base), t.ImageBase);
  // Page-rounded size: the header page, .text at 0x1000, two pages of .data, and one page for the
  // section that follows.
  EXPECT_EQ(r.Image->Size(), 0x5000u);
  EXPECT_EQ(0, std::memcmp(base, file.data(), testing::kHeadersSize));
  EXPECT_EQ(0, std::memcmp(base + 0x1000, kReturnSecondArgument.data(), kReturnSecondArgument.size()));
  // .data: 16 bytes from the file, zero up to its virtual size of 0x1800.
  const uint8_t* data = base + t.SectionAddress(1);
  EXPECT_EQ(data[15], 0x5A);
  EXPECT_TRUE(std::all_of(data + 16, data + 0x1800, [](uint8_t b) { return b == 0; }));

  EXPECT_EQ(ProtectionAt(base), "r--");
  EXPECT_EQ(ProtectionAt(base + 0x1000), "r-x");
  EXPECT_EQ(ProtectionAt(data), "rw-");
  // The second page of .data holds only zero fill and is still writable.
  EXPECT_EQ(ProtectionAt(data + 0x1000), "rw-");
  EXPECT_EQ(ProtectionAt(base + t.SectionAddress(2)), "r--");

  const uint64_t start = reinterpret_cast<uint64_t>(base);
  // Destroying the LoadedImage must unmap the whole image.
  r.Image.reset();
  EXPECT_EQ(ProtectionAt(reinterpret_cast<void*>(start)), "unmapped");
}

// Loads the same file once at a free preferred base and once with that base occupied. In both
// cases each relocated field must equal the actual base plus its offset, so Delta 0 leaves the
// fields alone and a nonzero Delta shifts them.
TEST(ImageLoader, AppliesRelocationsWhenThePreferredBaseIsTaken) {
  TestImage t = TwoSectionImage(FreeAddress(0x10000));
  // Two absolute addresses in .data, one pointing at the code and one at itself.
  const uint32_t data = t.SectionAddress(1);
  std::vector<uint8_t>& bytes = t.Sections[1].Data;
  const uint64_t toCode = t.ImageBase + 0x1000, toSelf = t.ImageBase + data + 8;
  std::memcpy(bytes.data(), &toCode, 8);
  std::memcpy(bytes.data() + 8, &toSelf, 8);
  t.Dir64 = {data, data + 8};
  const std::vector<uint8_t> file = t.Build();

  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "preferred base taken" : "preferred base free");
    std::optional<Occupied> occupant;
    // One page at ImageBase is enough to make the fixed mapping fail and force the image
    // elsewhere.
    if (taken) occupant.emplace(t.ImageBase);
    LoadResult r = LoadImage(file);
    ASSERT_NE(r.Image, nullptr) << r.Error;
    EXPECT_EQ(r.Image->Rebased(), taken);
    const uint64_t base = reinterpret_cast<uint64_t>(r.Image->Base());
    uint64_t fields[2];
    std::memcpy(fields, r.Image->Base() + data, sizeof(fields));
    EXPECT_EQ(fields[0], base + 0x1000);
    EXPECT_EQ(fields[1], base + data + 8);
  }
}

// Covers both ways of lacking relocations: the stripped flag set despite a table being present,
// and no table at all. Both load at a free base and are refused once the base is occupied.
TEST(ImageLoader, ImageWithoutRelocationsLoadsOnlyAtItsPreferredBase) {
  struct Case {
    const char* name;
    bool strippedFlag;
    bool relocationTable;
  } cases[] = {{"flag set", true, true}, {"no table", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage t = TwoSectionImage(FreeAddress(0x10000));
    if (c.relocationTable) t.Dir64 = {t.SectionAddress(1)};
    if (c.strippedFlag) t.FileCharacteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED;
    const std::vector<uint8_t> file = t.Build();
    EXPECT_NE(LoadImage(file).Image, nullptr);

    Occupied occupant(t.ImageBase);
    LoadResult r = LoadImage(file);
    EXPECT_EQ(r.Image, nullptr);
    EXPECT_NE(r.Error.find("must be rebased"), std::string::npos) << r.Error;
    EXPECT_NE(r.Error.find("relocations are stripped"), std::string::npos) << r.Error;
  }
}

// Each case spoils one copy of a known-good file and expects refusal with its text. Poke writes a
// value at a file offset, and NtField and SectionField give the offsets of header fields.
TEST(ImageLoader, RefusesMalformedAndUnsuitableImages) {
  using Spoil = void (*)(std::vector<uint8_t>&);
  struct Case {
    const char* expected;  // part of the reason given
    Spoil spoil;
  } cases[] = {
      {"no MZ header", [](auto& f) { f[0] = 'X'; }},
      {"PE header at 0xfff0 lies outside", [](auto& f) { Poke<uint32_t>(f, 0x3C, 0xFFF0); }},
      {"no PE signature", [](auto& f) { f[testing::kPeOffset + 1] = 'X'; }},
      {"machine 0x014c is not x64", [](auto& f) { Poke<uint16_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine)), 0x014C); }},
      {"magic 0x10b is not PE32+", [](auto& f) { Poke<uint16_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic)), 0x10B); }},
      {"subsystem 10 is not", [](auto& f) { Poke<uint16_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem)), 10); }},
      {"cannot hold 17 data directories",
       [](auto& f) { Poke<uint32_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes)), 17); }},
      {"SizeOfHeaders 0x10000 does not fit",
       [](auto& f) { Poke<uint32_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders)), 0x10000); }},
      {"section table runs past SizeOfHeaders",
       [](auto& f) { Poke<uint16_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections)), 12); }},
      {"imports from other images", [](auto& f) {
         // A nonzero import directory size is enough to be refused.
         Poke<uint32_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_IMPORT].Size)), 40);
       }},
      {"base relocation table (0xc bytes at 0xfffffffc) runs past the image", [](auto& f) {
         // This writes the table's address, the first field of the directory entry. The size stays
         // 0xC, so address plus size passes 2^32 and is caught by the 64-bit check.
         Poke<uint32_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC])), 0xFFFFFFFC);
       }},
      {"section .data at 0x2010 does not start on a page",
       [](auto& f) { Poke<uint32_t>(f, SectionField(1, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)), 0x2010); }},
      {"section .data at 0x1000 overlaps",
       [](auto& f) { Poke<uint32_t>(f, SectionField(1, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)), 0x1000); }},
      {"section .text at 0x0 overlaps the headers",
       [](auto& f) { Poke<uint32_t>(f, SectionField(0, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)), 0); }},
      {"section .data (0x100000 bytes at 0x2000) runs past SizeOfImage",
       [](auto& f) { Poke<uint32_t>(f, SectionField(1, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize)), 0x100000); }},
      {"data of section .data (0x200 bytes at file offset 0x7ffffff0) lies outside the file",
       [](auto& f) { Poke<uint32_t>(f, SectionField(1, offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData)), 0x7FFFFFF0); }},
      {"entry point 0x2000 is not in an executable section",
       [](auto& f) { Poke<uint32_t>(f, NtField(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.AddressOfEntryPoint)), 0x2000); }},
      {"unsupported type 3 for the field at 0x2000", [](auto& f) { Poke<uint16_t>(f, 0x608, 0x3000); }},
      {"malformed base relocation block at 0x4000", [](auto& f) { Poke<uint32_t>(f, 0x604, 0); }},
      {"base relocation outside the image for the field at 0x10ffc", [](auto& f) {
         // The block is moved to page 0x10000, and entry 0xAFFC makes a DIR64 field at 0x10FFC,
         // beyond the 0x5000-byte image.
         Poke<uint32_t>(f, 0x600, 0x10000);
         Poke<uint16_t>(f, 0x608, 0xAFFC);
       }},
      {"does not fit SizeOfImage 0x5000 and the file of 0x180 bytes", [](auto& f) { f.resize(0x180); }},
  };
  TestImage t = TwoSectionImage(FreeAddress(0x10000));
  t.Dir64 = {t.SectionAddress(1)};
  const std::vector<uint8_t> good = t.Build();
  // The relocation table is the last section: file offset 0x600, RVA 0x4000, one block of 12
  // bytes for page 0x2000 whose first entry is at file offset 0x608.
  ASSERT_EQ(good.size(), 0x800u);
  // The good file must load, so each refusal below comes from its spoil alone.
  ASSERT_NE(LoadImage(good).Image, nullptr);
  for (const Case& c : cases) {
    // Each case spoils a fresh copy, so no damage carries into the next case.
    std::vector<uint8_t> file = good;
    c.spoil(file);
    LoadResult r = LoadImage(file);
    EXPECT_EQ(r.Image, nullptr) << c.expected;
    EXPECT_NE(r.Error.find(c.expected), std::string::npos) << "expected \"" << c.expected << "\", got \"" << r.Error << "\"";
  }
}

// Each stub returns one argument register as the status. Returning the first argument must give
// the image handle and returning the second must give the system table, which shows where Start
// puts each. The loaded image protocol on the handle must record the image's base and size.
TEST(ImageLoader, EntryPointGetsHandleAndSystemTableInTheMicrosoftRegisters) {
  Platform platform;
  for (bool first : {true, false}) {
    TestImage t;
    t.ImageBase = FreeAddress(0x10000);
    t.Sections = {TestSection{".text", kCode, first ? kReturnFirstArgument : kReturnSecondArgument}};
    LoadResult r = LoadImage(t.Build());
    ASSERT_NE(r.Image, nullptr) << r.Error;
    const BootOutcome out = r.Image->Start(platform);
    EXPECT_EQ(out.End, BootEnd::Returned);
    EXPECT_EQ(out.Status, first ? reinterpret_cast<EFI_STATUS>(out.Image) : reinterpret_cast<EFI_STATUS>(platform.SystemTable()));

    VOID* loaded = nullptr;
    ASSERT_EQ(platform.Protocols().HandleProtocol(out.Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded), EFI_SUCCESS);
    EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded)->ImageBase, r.Image->Base());
    EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded)->ImageSize, r.Image->Size());
  }
}

}  // namespace
}  // namespace sim
