// For the loader's tests: builds small PE32+ driver images byte by byte, laid out as a linker lays
// them out (headers in the first 0x200 bytes of the file, sections from RVA 0x1000 on, each on
// its own pages), with an optional base relocation section of DIR64 fix-ups, and the section of
// hardware-access routines that the image backend brings along.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hwio/efi/routine_table.h"
#include "uefi/pe.h"

namespace sim::testing {

inline constexpr uint32_t kPeOffset = 0x40;
inline constexpr uint32_t kHeadersSize = 0x200;
inline constexpr uint32_t kSectionTableOffset = kPeOffset + sizeof(EFI_IMAGE_NT_HEADERS64);

// File offsets of the headers' fields, for tests that spoil one.
inline constexpr uint32_t NtField(size_t Offset) { return kPeOffset + static_cast<uint32_t>(Offset); }
inline constexpr uint32_t SectionField(uint32_t Index, size_t Offset) {
  return kSectionTableOffset + Index * sizeof(EFI_IMAGE_SECTION_HEADER) + static_cast<uint32_t>(Offset);
}

// An address range that nothing occupies now, to give an image a preferred base that is free.
inline uint64_t FreeAddress(uint64_t Size) {
  void* p = mmap(nullptr, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, Size);
  return reinterpret_cast<uint64_t>(p);
}

inline constexpr uint32_t kCode = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
inline constexpr uint32_t kData = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE;
inline constexpr uint32_t kReadOnly = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;

struct TestSection {
  std::string Name;
  uint32_t Characteristics;
  std::vector<uint8_t> Data;
  uint32_t VirtualSize = 0;  // 0: the size of Data
};

struct TestImage {
  uint64_t ImageBase = 0x180000000;
  uint16_t FileCharacteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE | EFI_IMAGE_FILE_DLL;
  std::vector<TestSection> Sections;
  uint32_t EntryPoint = 0x1000;
  // Fields (RVAs) that hold absolute addresses; when given, a .reloc section comes last.
  std::vector<uint32_t> Dir64;

  // Where the section with this index starts in memory.
  uint32_t SectionAddress(size_t Index) const {
    uint32_t rva = 0x1000;
    for (size_t i = 0; i < Index; ++i) rva += RoundUp(SectionSize(Sections[i]), 0x1000);
    return rva;
  }

  std::vector<uint8_t> Build() const {
    std::vector<TestSection> sections = Sections;
    if (!Dir64.empty()) sections.push_back(TestSection{".reloc", kReadOnly | EFI_IMAGE_SCN_MEM_DISCARDABLE, RelocationTable()});

    std::vector<uint8_t> file(kHeadersSize, 0);
    EFI_IMAGE_DOS_HEADER dos{};
    dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = kPeOffset;
    std::memcpy(file.data(), &dos, sizeof(dos));

    EFI_IMAGE_NT_HEADERS64 nt{};
    nt.Signature = EFI_IMAGE_NT_SIGNATURE;
    nt.FileHeader.Machine = EFI_IMAGE_MACHINE_X64;
    nt.FileHeader.NumberOfSections = static_cast<uint16_t>(sections.size());
    nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
    nt.FileHeader.Characteristics = FileCharacteristics;
    EFI_IMAGE_OPTIONAL_HEADER64& opt = nt.OptionalHeader;
    opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    opt.AddressOfEntryPoint = EntryPoint;
    opt.ImageBase = ImageBase;
    opt.SectionAlignment = 0x1000;
    opt.FileAlignment = 0x200;
    opt.SizeOfHeaders = kHeadersSize;
    opt.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
    opt.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;

    uint32_t rva = 0x1000;
    for (size_t i = 0; i < sections.size(); ++i) {
      const TestSection& s = sections[i];
      EFI_IMAGE_SECTION_HEADER h{};
      std::memcpy(h.Name, s.Name.data(), std::min<size_t>(s.Name.size(), sizeof(h.Name)));
      h.VirtualSize = SectionSize(s);
      h.VirtualAddress = rva;
      h.SizeOfRawData = RoundUp(static_cast<uint32_t>(s.Data.size()), 0x200);
      h.PointerToRawData = h.SizeOfRawData != 0 ? static_cast<uint32_t>(file.size()) : 0;
      h.Characteristics = s.Characteristics;
      std::memcpy(file.data() + SectionField(static_cast<uint32_t>(i), 0), &h, sizeof(h));
      file.insert(file.end(), s.Data.begin(), s.Data.end());
      file.resize(h.PointerToRawData + h.SizeOfRawData);
      if (s.Name == ".reloc") opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {rva, h.VirtualSize};
      rva += RoundUp(h.VirtualSize, 0x1000);
    }
    opt.SizeOfImage = rva;
    std::memcpy(file.data() + kPeOffset, &nt, sizeof(nt));
    return file;
  }

 private:
  static uint32_t RoundUp(uint32_t Value, uint32_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }
  static uint32_t SectionSize(const TestSection& S) {
    return S.VirtualSize != 0 ? S.VirtualSize : static_cast<uint32_t>(S.Data.size());
  }

  // One block per 4 KiB page, each padded with an ABSOLUTE entry to a multiple of four bytes.
  std::vector<uint8_t> RelocationTable() const {
    std::vector<uint8_t> table;
    auto put16 = [&](uint16_t v) { table.insert(table.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v)); put16(static_cast<uint16_t>(v >> 16)); };
    for (size_t i = 0; i < Dir64.size();) {
      const uint32_t page = Dir64[i] & ~0xFFFu;
      std::vector<uint16_t> entries;
      for (; i < Dir64.size() && (Dir64[i] & ~0xFFFu) == page; ++i) {
        entries.push_back(static_cast<uint16_t>(IMAGE_REL_BASED_DIR64 << 12 | (Dir64[i] & 0xFFF)));
      }
      if (entries.size() % 2 != 0) entries.push_back(IMAGE_REL_BASED_ABSOLUTE << 12);
      put32(page);
      put32(static_cast<uint32_t>(sizeof(EFI_IMAGE_BASE_RELOCATION) + 2 * entries.size()));
      for (uint16_t e : entries) put16(e);
    }
    return table;
  }
};

// The code of each hardware-access routine as clang compiles the image backend, in HWIO_ROUTINES
// order: the arguments moved from the Microsoft-convention registers to those of the access, the
// access, ret.
inline const std::vector<uint8_t> kRoutineCode[HWIO_ROUTINE_COUNT] = {
    {0x48, 0x89, 0xCA, 0x8A, 0x02, 0xC3},                    // mov %rcx,%rdx; movb (%rdx),%al
    {0x48, 0x89, 0xCA, 0x66, 0x8B, 0x02, 0xC3},              // mov %rcx,%rdx; movw (%rdx),%ax
    {0x48, 0x89, 0xCA, 0x8B, 0x02, 0xC3},                    // mov %rcx,%rdx; movl (%rdx),%eax
    {0x48, 0x89, 0xCA, 0x48, 0x8B, 0x02, 0xC3},              // mov %rcx,%rdx; movq (%rdx),%rax
    {0x89, 0xD0, 0x48, 0x89, 0xCA, 0x88, 0x02, 0xC3},        // mov %edx,%eax; mov %rcx,%rdx; movb %al,(%rdx)
    {0x89, 0xD0, 0x48, 0x89, 0xCA, 0x66, 0x89, 0x02, 0xC3},  // ...; movw %ax,(%rdx)
    {0x89, 0xD0, 0x48, 0x89, 0xCA, 0x89, 0x02, 0xC3},        // ...; movl %eax,(%rdx)
    {0x48, 0x89, 0xD0, 0x48, 0x89, 0xCA, 0x48, 0x89, 0x02, 0xC3},  // mov %rdx,%rax; ...; movq %rax,(%rdx)
    {0x89, 0xCA, 0xEC, 0xC3},                                // mov %ecx,%edx; inb %dx,%al
    {0x89, 0xCA, 0x66, 0xED, 0xC3},                          // mov %ecx,%edx; inw %dx,%ax
    {0x89, 0xCA, 0xED, 0xC3},                                // mov %ecx,%edx; inl %dx,%eax
    {0x89, 0xD0, 0x89, 0xCA, 0xEE, 0xC3},                    // mov %edx,%eax; mov %ecx,%edx; outb %al,%dx
    {0x89, 0xD0, 0x89, 0xCA, 0x66, 0xEF, 0xC3},              // ...; outw %ax,%dx
    {0x89, 0xD0, 0x89, 0xCA, 0xEF, 0xC3},                    // ...; outl %eax,%dx
    {0xF3, 0x90, 0xC3},                                      // pause
};

// The routine section as the image backend lays it out when it lies at Address (an RVA): every
// routine on a boundary of its own, padded with int3, then the table.
inline std::vector<uint8_t> RoutineSection(uint32_t Address) {
  std::vector<uint8_t> section;
  auto align = [&] { section.resize((section.size() + HWIO_ROUTINE_ALIGNMENT - 1) / HWIO_ROUTINE_ALIGNMENT * HWIO_ROUTINE_ALIGNMENT, 0xCC); };
  HWIO_ROUTINE_TABLE table;
  std::memcpy(table.Signature, HWIO_ROUTINE_TABLE_SIGNATURE, sizeof(table.Signature));
  for (uint32_t i = 0; i < HWIO_ROUTINE_COUNT; ++i) {
    align();
    table.Routine[i] = Address + static_cast<uint32_t>(section.size());
    section.insert(section.end(), kRoutineCode[i].begin(), kRoutineCode[i].end());
  }
  align();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&table);
  section.insert(section.end(), bytes, bytes + sizeof(table));
  return section;
}

// An image with the routine section after a code section whose entry point returns at once.
inline TestImage RoutineImage(uint64_t Base) {
  TestImage t;
  t.ImageBase = Base;
  t.Sections = {TestSection{".text", kCode, {0xC3}}, TestSection{HWIO_ROUTINE_SECTION, kCode, {}}};
  t.Sections[1].Data = RoutineSection(t.SectionAddress(1));
  return t;
}

// Overwrites a field of a built file.
template <typename T>
void Poke(std::vector<uint8_t>& File, size_t Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof(Value));
}

}  // namespace sim::testing
