/*
 * Computes CRC-32 with a 256-entry table built at compile time: MakeTable derives each entry from
 * its index by eight shift-and-xor steps with the reflected polynomial.
 */
#include "vm/dxe/crc32.h"

namespace vm::dxe {

namespace {

struct CRC_TABLE {
  UINT32 Entry[256];
};

constexpr CRC_TABLE MakeTable() {
  CRC_TABLE table{};
  for (UINT32 i = 0; i < 256; ++i) {
    UINT32 c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table.Entry[i] = c;
  }
  return table;
}

constexpr CRC_TABLE TABLE = MakeTable();

}  // namespace

UINT32 Crc32(const VOID* Data, UINTN Size) {
  const UINT8* bytes = static_cast<const UINT8*>(Data);
  UINT32 crc = 0xFFFFFFFFu;
  // The low byte of crc xor the data byte picks the entry; for an empty input the all-ones start
  // inverts to 0.
  for (UINTN i = 0; i < Size; ++i) crc = TABLE.Entry[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace vm::dxe
