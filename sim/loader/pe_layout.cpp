/*
 * Parses a PE32+ image from a byte span into a PeLayout, refusing anything that is not an x64 EFI
 * boot-service driver with page-aligned, ascending, non-overlapping sections and no imports.
 * ReadPeLayout calls ReadLayout, which checks the MZ and PE headers, reads the data directories
 * and locates the section table. It then calls ReadSections and, after it, EntryInCode, which
 * needs the sections already read. Every check reports failure as a message string; an empty
 * string means the image passed, and ReadPeLayout turns a non-empty one into nullopt.
 */
#include "sim/loader/pe_layout.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "uefi/pe.h"

namespace sim {

namespace {

// Each section's VirtualAddress must be a multiple of this fixed size; the image's
// SectionAlignment field is not read here.
constexpr uint64_t kPageSize = 4096;

std::string Format(const char* Format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* Format, ...) {
  char text[256];
  std::va_list args;
  va_start(args, Format);
  // vsnprintf cuts messages longer than 255 characters and always terminates the buffer.
  std::vsnprintf(text, sizeof(text), Format, args);
  va_end(args);
  return text;
}

// Copies a header out of the file; false when it does not lie wholly inside.
template <typename T>
bool ReadAt(std::span<const uint8_t> File, uint64_t Offset, T& Out) {
  // The bound is tested in two steps so that Offset + sizeof(T) cannot wrap: for a 100-byte file
  // and an 8-byte T at offset 96, only 4 bytes remain, so the read is refused.
  if (Offset > File.size() || File.size() - Offset < sizeof(T)) return false;
  std::memcpy(&Out, File.data() + Offset, sizeof(T));
  return true;
}

std::string SectionName(const EFI_IMAGE_SECTION_HEADER& Header) {
  const char* name = reinterpret_cast<const char*>(Header.Name);
  // The eight name bytes carry no terminator when all are used, so strnlen caps the length;
  // ".text" padded with zeros gives 5 characters.
  return std::string(name, strnlen(name, EFI_IMAGE_SIZEOF_SHORT_NAME));
}

// Each check below returns the reason for refusing the image, or an empty string when it passes.

std::string ReadSections(std::span<const uint8_t> File, uint64_t TableOffset, uint16_t Count, PeLayout& Layout) {
  // Because each section must start at or after this, sections have to appear in ascending address
  // order.
  uint64_t end = Layout.SizeOfHeaders;  // where the headers or the previous section end
  for (uint16_t i = 0; i < Count; ++i) {
    EFI_IMAGE_SECTION_HEADER h;
    if (!ReadAt(File, TableOffset + i * sizeof(h), h)) return "the section table runs past the end of the file";
    // RawSize is clamped to VirtualSize, so file data past the section's memory size is ignored:
    // SizeOfRawData 0x200 with VirtualSize 0x34 copies 0x34 bytes.
    PeSection s{SectionName(h),     h.VirtualAddress, h.VirtualSize, h.PointerToRawData,
                std::min(h.SizeOfRawData, h.VirtualSize), h.Characteristics};
    const char* name = s.Name.c_str();
    if (s.VirtualAddress % kPageSize != 0) {
      return Format("section %s at 0x%x does not start on a page", name, s.VirtualAddress);
    }
    if (s.VirtualAddress < end) {
      return Format("section %s at 0x%x overlaps the headers or the section before it", name, s.VirtualAddress);
    }
    // Widened to 64 bits so that an address near 4 GiB plus its size cannot wrap below
    // SizeOfImage.
    if (uint64_t{s.VirtualAddress} + s.VirtualSize > Layout.SizeOfImage) {
      return Format("section %s (0x%x bytes at 0x%x) runs past SizeOfImage 0x%x", name, s.VirtualSize,
                    s.VirtualAddress, Layout.SizeOfImage);
    }
    if (uint64_t{s.RawOffset} + s.RawSize > File.size()) {
      return Format("the data of section %s (0x%x bytes at file offset 0x%x) lies outside the file", name, s.RawSize,
                    s.RawOffset);
    }
    end = uint64_t{s.VirtualAddress} + s.VirtualSize;
    Layout.Sections.push_back(std::move(s));
  }
  return {};
}

bool EntryInCode(const PeLayout& Layout) {
  return std::any_of(Layout.Sections.begin(), Layout.Sections.end(), [&](const PeSection& s) {
    // The subtraction comes only after EntryPoint >= VirtualAddress, so it cannot underflow; a
    // section of size 0 never holds the entry.
    return (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0 && Layout.EntryPoint >= s.VirtualAddress &&
           Layout.EntryPoint - s.VirtualAddress < s.VirtualSize;
  });
}

std::string ReadLayout(std::span<const uint8_t> File, PeLayout& Layout) {
  EFI_IMAGE_DOS_HEADER dos;
  if (!ReadAt(File, 0, dos) || dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) return "not a PE image: no MZ header";

  // Signature, file header and the optional header up to its data directories.
  constexpr size_t kFixedHeaders = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory);
  // nt is zeroed because only its fixed part is copied; the directories follow in a separate array
  // whose length comes from the header itself.
  EFI_IMAGE_NT_HEADERS64 nt{};
  // Same two-step bound as ReadAt, so e_lfanew plus the header size cannot wrap.
  if (dos.e_lfanew > File.size() || File.size() - dos.e_lfanew < kFixedHeaders) {
    return Format("not a PE image: the PE header at 0x%x lies outside the file", dos.e_lfanew);
  }
  std::memcpy(&nt, File.data() + dos.e_lfanew, kFixedHeaders);
  const EFI_IMAGE_FILE_HEADER& file = nt.FileHeader;
  const EFI_IMAGE_OPTIONAL_HEADER64& opt = nt.OptionalHeader;
  if (nt.Signature != EFI_IMAGE_NT_SIGNATURE) return "not a PE image: no PE signature";
  if (file.Machine != EFI_IMAGE_MACHINE_X64) return Format("machine 0x%04x is not x64 (0x8664)", file.Machine);
  if (opt.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return Format("optional header magic 0x%03x is not PE32+ (0x20b)", opt.Magic);
  }
  if (opt.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    return Format("subsystem %u is not an EFI boot-service driver (11)", opt.Subsystem);
  }

  constexpr size_t kFixedOptional = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  // The count must fit the local array, and the declared optional header must be large enough to
  // hold that many directories. The count is at most the array size, so the product cannot
  // overflow.
  if (opt.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      file.SizeOfOptionalHeader < kFixedOptional + opt.NumberOfRvaAndSizes * sizeof(EFI_IMAGE_DATA_DIRECTORY)) {
    return Format("an optional header of 0x%x bytes cannot hold %u data directories", file.SizeOfOptionalHeader,
                  opt.NumberOfRvaAndSizes);
  }
  EFI_IMAGE_DATA_DIRECTORY directories[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES] = {};
  for (uint32_t i = 0; i < opt.NumberOfRvaAndSizes; ++i) {
    if (!ReadAt(File, dos.e_lfanew + kFixedHeaders + i * sizeof(directories[i]), directories[i])) {
      return "the data directories run past the end of the file";
    }
  }
  // Keeping SizeOfHeaders inside the file also keeps the section table inside it, once the check
  // below holds.
  if (opt.SizeOfImage == 0 || opt.SizeOfHeaders > opt.SizeOfImage || opt.SizeOfHeaders > File.size()) {
    return Format("SizeOfHeaders 0x%x does not fit SizeOfImage 0x%x and the file of 0x%zx bytes", opt.SizeOfHeaders,
                  opt.SizeOfImage, File.size());
  }
  // The section table starts after the optional header at the size the file header declares, not
  // at the size of the struct.
  const uint64_t sectionTable =
      dos.e_lfanew + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) + file.SizeOfOptionalHeader;
  if (sectionTable + uint64_t{file.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER) > opt.SizeOfHeaders) {
    return Format("the section table runs past SizeOfHeaders 0x%x", opt.SizeOfHeaders);
  }
  // Directories past NumberOfRvaAndSizes stay zero, so an image that declares fewer directories
  // passes this check.
  if (directories[EFI_IMAGE_DIRECTORY_ENTRY_IMPORT].Size != 0) {
    return "the image imports from other images; nothing here can resolve imports";
  }
  const EFI_IMAGE_DATA_DIRECTORY& relocations = directories[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];

  // Layout is replaced whole, dropping any sections from a reused object; ReadSections fills
  // Sections.
  Layout = PeLayout{opt.ImageBase,
                    opt.SizeOfImage,
                    opt.SizeOfHeaders,
                    opt.AddressOfEntryPoint,
                    (file.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0,
                    relocations.VirtualAddress,
                    relocations.Size,
                    {}};
  if (std::string reason = ReadSections(File, sectionTable, file.NumberOfSections, Layout); !reason.empty()) {
    return reason;
  }
  if (!EntryInCode(Layout)) return Format("the entry point 0x%x is not in an executable section", Layout.EntryPoint);
  return {};
}

}  // namespace

std::optional<PeLayout> ReadPeLayout(std::span<const uint8_t> File, std::string& Error) {
  PeLayout layout;
  // Error is overwritten on every call, so success leaves it empty.
  Error = ReadLayout(File, layout);
  if (!Error.empty()) return std::nullopt;
  return layout;
}

}  // namespace sim
