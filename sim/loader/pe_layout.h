// Reads and checks the headers of a PE32+ file (Microsoft PE/COFF specification: MS-DOS stub,
// COFF file header, optional header, section table) and says where everything goes in memory.
// Only what a UEFI boot-service driver for x64 may be passes: PE32+, machine x64, subsystem 11,
// page-aligned sections that lie inside the file and the image without overlapping, an entry
// point in executable code, and no imports (nothing here can resolve them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t RawOffset;
  uint32_t RawSize;  // bytes copied from the file: at most VirtualSize; the rest is zero
  uint32_t Characteristics;
};

struct PeLayout {
  uint64_t ImageBase;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t EntryPoint;  // relative to the image base
  bool RelocationsStripped;
  // The base relocation directory (relative address and size; size 0 when the image has none),
  // checked as the relocations are applied.
  uint32_t RelocationsAddress;
  uint32_t RelocationsSize;
  std::vector<PeSection> Sections;
};

// The layout of File, or nothing with the reason in Error.
std::optional<PeLayout> ReadPeLayout(std::span<const uint8_t> File, std::string& Error);

}  // namespace sim
