// CRC-32 as UEFI uses it for table headers and CalculateCrc32 (the IEEE 802.3 polynomial,
// reflected, initial value and final XOR all ones).
#pragma once

#include "uefi/uefi_types.h"

namespace vm::dxe {

UINT32 Crc32(const VOID* Data, UINTN Size);

}  // namespace vm::dxe
