// Applies the base relocation table of a mapped image (Microsoft PE/COFF specification, "The .reloc
// Section"). A PE32+ image for x64 needs only 64-bit fix-ups (DIR64) and padding (ABSOLUTE);
// any other type, a malformed block or a fix-up outside the image refuses the whole table.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

// Walks the table of TableSize bytes at TableAddress (relative to the start of Image) and adds
// Delta to every DIR64 field; with Delta 0 it only checks the table. Returns the reason for
// refusing it, or an empty string.
std::string ApplyBaseRelocations(std::span<uint8_t> Image, uint32_t TableAddress, uint32_t TableSize, uint64_t Delta);

}  // namespace sim
