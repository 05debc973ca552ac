/*
 * Bitwise CRC-32, and how it is stamped into UEFI table headers.
 */
#include "sim/firmware/crc32.h"

namespace sim {

uint32_t Crc32(const void* Data, size_t Size) {
  const auto* bytes = static_cast<const uint8_t*>(Data);
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < Size; ++i) {
    crc ^= bytes[i];
    // 0u - (crc & 1u) is all ones only when the low bit is set, so the polynomial is applied
    // without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void UpdateTableCrc(EFI_TABLE_HEADER& Header) {
  Header.CRC32 = 0;
  Header.CRC32 = Crc32(&Header, Header.HeaderSize);
}

}  // namespace sim
