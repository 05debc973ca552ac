// Small PE32, PE32+ and TE images for the image-digest tests, built byte by byte as a file would
// hold them. Every byte the headers do not define is pseudo-random (the CheckSum field included),
// so that a byte range hashed wrongly, or a field that should be left out, changes the digest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "uefi/pe.h"

namespace tests {

// A section header's file placement; the builder gives it a virtual address of its own.
struct FixtureSection {
  uint32_t PointerToRawData;
  uint32_t SizeOfRawData;
};

inline std::vector<uint8_t> RandomBytes(size_t Size, uint32_t Seed) {
  std::mt19937 random(Seed);
  std::vector<uint8_t> bytes(Size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

template <typename T>
void Put(std::vector<uint8_t>& File, size_t Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof(Value));
}

template <typename T>
T Get(const std::vector<uint8_t>& File, size_t Offset) {
  T value;
  std::memcpy(&value, File.data() + Offset, sizeof(value));
  return value;
}

// A PE image: headers in the first SizeOfHeaders bytes, the sections where their headers say (in
// table order, which need not be file order), TrailingBytes after the furthest section, then a
// certificate table of CertificateBytes named by data directory entry 4 (when the image has one).
struct PeFixture {
  static constexpr uint32_t kPeOffset = 0x80;
  bool Pe32 = false;
  uint32_t NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  uint32_t SizeOfHeaders = 0x400;
  std::vector<FixtureSection> Sections = {{0x400, 0x600}, {0xA00, 0x200}};
  uint32_t TrailingBytes = 0;
  uint32_t CertificateBytes = 0;
  uint32_t Seed = 1;

  uint32_t OptionalHeaderSize() const {
    const uint32_t standard = Pe32 ? offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory)
                                   : offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
    return standard + NumberOfRvaAndSizes * static_cast<uint32_t>(sizeof(EFI_IMAGE_DATA_DIRECTORY));
  }
  uint32_t SectionTableOffset() const {
    return kPeOffset + static_cast<uint32_t>(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader)) + OptionalHeaderSize();
  }
  uint32_t CertificateEntryOffset() const {
    return kPeOffset +
           static_cast<uint32_t>(
               Pe32 ? offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY])
                    : offsetof(EFI_IMAGE_NT_HEADERS64,
                               OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]));
  }

  std::vector<uint8_t> Build() const {
    uint32_t end = SizeOfHeaders;
    for (const FixtureSection& s : Sections) end = std::max(end, s.PointerToRawData + s.SizeOfRawData);
    const uint32_t certificateAt = end + TrailingBytes;
    std::vector<uint8_t> file = RandomBytes(certificateAt + CertificateBytes, Seed);

    // Defined header bytes are zero unless set below; the DOS stub and the padding after the
    // section table keep their random bytes.
    std::fill(file.begin(), file.begin() + 0x40, 0);
    std::fill(file.begin() + kPeOffset, file.begin() + SectionTableOffset(), 0);
    Put<uint16_t>(file, 0, EFI_IMAGE_DOS_SIGNATURE);
    Put<uint32_t>(file, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), kPeOffset);

    const size_t nt = kPeOffset;
    const size_t fileHeader = nt + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader);
    Put<uint32_t>(file, nt, EFI_IMAGE_NT_SIGNATURE);
    Put<uint16_t>(file, fileHeader, Pe32 ? EFI_IMAGE_MACHINE_IA32 : EFI_IMAGE_MACHINE_X64);
    Put<uint16_t>(file, fileHeader + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections),
                  static_cast<uint16_t>(Sections.size()));
    Put<uint16_t>(file, fileHeader + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader),
                  static_cast<uint16_t>(OptionalHeaderSize()));
    Put<uint16_t>(file, fileHeader + offsetof(EFI_IMAGE_FILE_HEADER, Characteristics),
                  static_cast<uint16_t>(EFI_IMAGE_FILE_EXECUTABLE_IMAGE |
                                        (Pe32 ? EFI_IMAGE_FILE_32BIT_MACHINE : EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE)));
    // Up to CheckSum and Subsystem the two optional headers differ only in the image base.
    const size_t opt = nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
    using OPT = EFI_IMAGE_OPTIONAL_HEADER64;
    Put<uint16_t>(file, opt, Pe32 ? EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC : EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    Put<uint32_t>(file, opt + offsetof(OPT, AddressOfEntryPoint), 0x1000);
    if (Pe32) {
      Put<uint32_t>(file, opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase), 0x10000000);
    } else {
      Put<uint64_t>(file, opt + offsetof(OPT, ImageBase), 0x180000000);
    }
    Put<uint32_t>(file, opt + offsetof(OPT, SectionAlignment), 0x1000);
    Put<uint32_t>(file, opt + offsetof(OPT, FileAlignment), 0x200);
    Put<uint32_t>(file, opt + offsetof(OPT, SizeOfImage), 0x1000 * static_cast<uint32_t>(Sections.size() + 1));
    Put<uint32_t>(file, opt + offsetof(OPT, SizeOfHeaders), SizeOfHeaders);
    Put<uint32_t>(file, opt + offsetof(OPT, CheckSum), Get<uint32_t>(RandomBytes(4, Seed + 100), 0));  // left out
    Put<uint16_t>(file, opt + offsetof(OPT, Subsystem), EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    Put<uint32_t>(
        file,
        opt + (Pe32 ? offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) : offsetof(OPT, NumberOfRvaAndSizes)),
        NumberOfRvaAndSizes);
    if (NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY && CertificateBytes != 0) {
      Put<uint32_t>(file, CertificateEntryOffset(), certificateAt);
      Put<uint32_t>(file, CertificateEntryOffset() + 4, CertificateBytes);
      // A WIN_CERTIFICATE header: length, revision 2.0, PKCS#7 signed data.
      Put<uint32_t>(file, certificateAt, CertificateBytes);
      Put<uint16_t>(file, certificateAt + 4, 0x0200);
      Put<uint16_t>(file, certificateAt + 6, 0x0002);
    }

    for (size_t i = 0; i < Sections.size(); ++i) {
      EFI_IMAGE_SECTION_HEADER h{};
      h.Name[0] = '.';
      h.Name[1] = static_cast<uint8_t>('a' + i);
      h.VirtualSize = Sections[i].SizeOfRawData;
      h.VirtualAddress = 0x1000 * static_cast<uint32_t>(i + 1);
      h.SizeOfRawData = Sections[i].SizeOfRawData;
      h.PointerToRawData = Sections[i].PointerToRawData;
      h.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
      Put(file, SectionTableOffset() + i * sizeof(h), h);
    }
    return file;
  }
};

// Images whose section tables ask for far more work than their size: the largest number of
// sections, each with its raw data covering the whole file (hashing every range in turn would take
// 65,535 times the file), and as many one-byte sections listed against file order (sorting them
// by insertion would take some two billion moves), or all at one offset (their data is taken
// 65,535 times over, yet adds up to less than the file). The last two are hashed by the rules.
inline constexpr uint16_t kMostSections = 0xFFFF;
inline PeFixture SectionsCoveringTheFile() {
  PeFixture f;
  const uint32_t tableEnd = f.SectionTableOffset() + kMostSections * uint32_t{sizeof(EFI_IMAGE_SECTION_HEADER)};
  f.SizeOfHeaders = (tableEnd + 0x1FF) & ~0x1FFu;
  const uint32_t size = f.SizeOfHeaders + 0x20000;
  f.Sections.assign(kMostSections, {0, size});
  return f;
}
inline PeFixture OneByteSectionsAgainstFileOrder() {
  PeFixture f = SectionsCoveringTheFile();
  for (uint32_t i = 0; i < kMostSections; ++i) f.Sections[i] = {f.SizeOfHeaders + kMostSections - 1 - i, 1};
  f.TrailingBytes = 0x100;
  return f;
}
inline PeFixture OneByteSectionsAtOneOffset() {
  PeFixture f = SectionsCoveringTheFile();
  f.Sections.assign(kMostSections, {f.SizeOfHeaders + 0x80, 1});
  f.TrailingBytes = kMostSections + 0x100;
  return f;
}

// A TE image of Size bytes: the TE header, the section headers behind it, random bytes elsewhere.
struct TeFixture {
  uint16_t StrippedSize = 0x1C0;
  std::vector<FixtureSection> Sections;
  uint32_t Size = 0x800;
  uint32_t Seed = 2;

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> file = RandomBytes(Size, Seed);
    EFI_TE_IMAGE_HEADER te{};
    te.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
    te.Machine = EFI_IMAGE_MACHINE_X64;
    te.NumberOfSections = static_cast<uint8_t>(Sections.size());
    te.Subsystem = static_cast<uint8_t>(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    te.StrippedSize = StrippedSize;
    Put(file, 0, te);
    for (size_t i = 0; i < Sections.size(); ++i) {
      EFI_IMAGE_SECTION_HEADER h{};
      h.SizeOfRawData = Sections[i].SizeOfRawData;
      h.PointerToRawData = Sections[i].PointerToRawData;
      Put(file, sizeof(EFI_TE_IMAGE_HEADER) + i * sizeof(h), h);
    }
    return file;
  }
};

}  // namespace tests
