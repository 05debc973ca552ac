/*
 * Formats numbers, GUIDs and byte runs as text and sends each character as one byte to the debug
 * port. All output funnels through DebugWriteChar.
 */
#include "vm/platform/debug_port.h"

#include "hwio/hwio.h"

namespace vm {

namespace {
constexpr UINT16 DEBUG_PORT = 0xE9;
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void DebugWriteChar(char C) { IoWrite8(DEBUG_PORT, static_cast<UINT8>(C)); }

void DebugWrite(const char* Text) {
  while (*Text != '\0') DebugWriteChar(*Text++);
}

void DebugWriteHex(UINT64 Value) {
  DebugWrite("0x");
  int shift = 60;
  while (shift > 0 && ((Value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) DebugWriteChar(kDigits[(Value >> shift) & 0xF]);
}

void DebugWriteDecimal(UINT64 Value) {
  // The largest UINT64 has 20 decimal digits, plus one byte for the terminator. Digits are filled
  // from the end backwards.
  char text[21];
  int at = 20;
  text[at] = '\0';
  // A do-while loop so that zero still produces "0".
  do {
    text[--at] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  DebugWrite(text + at);
}

void DebugWriteGuid(const EFI_GUID& Guid) {
  // Prints fixed-width upper-case digits with leading zeros, unlike DebugWriteHex.
  auto hex = [](UINT64 Value, int Digits) {
    for (int shift = 4 * (Digits - 1); shift >= 0; shift -= 4) DebugWriteChar("0123456789ABCDEF"[(Value >> shift) & 0xF]);
  };
  hex(Guid.Data1, 8);
  DebugWriteChar('-');
  hex(Guid.Data2, 4);
  DebugWriteChar('-');
  hex(Guid.Data3, 4);
  DebugWriteChar('-');
  for (int i = 0; i < 8; ++i) {
    // A dash goes after the first two of the eight Data4 bytes.
    if (i == 2) DebugWriteChar('-');
    hex(Guid.Data4[i], 2);
  }
}

void DebugWriteBytes(const void* Data, UINTN Length) {
  const auto* bytes = static_cast<const UINT8*>(Data);
  for (UINTN i = 0; i < Length; ++i) {
    // High nibble first, so byte 0x0A prints as "0a".
    DebugWriteChar(kDigits[bytes[i] >> 4]);
    DebugWriteChar(kDigits[bytes[i] & 0xF]);
  }
}

}  // namespace vm
