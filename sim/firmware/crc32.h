// CRC-32 as the UEFI table headers and CalculateCrc32 use it (IEEE 802.3 polynomial, reflected,
// initial value and final XOR all ones).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/system_table.h"

namespace sim {

uint32_t Crc32(const void* Data, size_t Size);

// Recomputes a table's CRC32 over HeaderSize bytes with the CRC32 field taken as zero
// (UEFI 2.10 section 4.2).
void UpdateTableCrc(EFI_TABLE_HEADER& Header);

}  // namespace sim
