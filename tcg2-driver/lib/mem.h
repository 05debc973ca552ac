// The driver's own memory and string routines. No library supplies them inside an image;
// the image's memcpy, memset, memmove and memcmp are built on them.
#pragma once

#include "uefi/uefi_types.h"

// Copies Length bytes; safe when the two areas overlap.
VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
// Fills Length bytes with Value.
VOID SetMem(VOID* Buffer, UINTN Length, UINT8 Value);
// Fill Length bytes with a repeated 32-bit or 64-bit pattern (little-endian, starting at
// Buffer); a trailing part shorter than the pattern gets the pattern's leading bytes.
VOID SetMem32(VOID* Buffer, UINTN Length, UINT32 Value);
VOID SetMem64(VOID* Buffer, UINTN Length, UINT64 Value);
VOID ZeroMem(VOID* Buffer, UINTN Length);
// Byte compare: 0 when equal, else the difference of the first differing bytes (unsigned).
INTN CompareMem(const VOID* First, const VOID* Second, UINTN Length);
// Number of UCS-2 characters before the terminating zero.
UINTN StrLen16(const CHAR16* String);

constexpr UINT16 SwapBytes16(UINT16 Value) { return static_cast<UINT16>((Value << 8) | (Value >> 8)); }
constexpr UINT32 SwapBytes32(UINT32 Value) {
  return (Value << 24) | ((Value & 0xFF00u) << 8) | ((Value >> 8) & 0xFF00u) | (Value >> 24);
}

// Unaligned little-endian access to byte-exact records.
inline UINT16 ReadUnaligned16(const VOID* Address) {
  UINT16 v;
  CopyMem(&v, Address, sizeof(v));
  return v;
}
inline UINT32 ReadUnaligned32(const VOID* Address) {
  UINT32 v;
  CopyMem(&v, Address, sizeof(v));
  return v;
}
inline UINT64 ReadUnaligned64(const VOID* Address) {
  UINT64 v;
  CopyMem(&v, Address, sizeof(v));
  return v;
}
inline VOID WriteUnaligned16(VOID* Address, UINT16 Value) { CopyMem(Address, &Value, sizeof(Value)); }
inline VOID WriteUnaligned32(VOID* Address, UINT32 Value) { CopyMem(Address, &Value, sizeof(Value)); }
inline VOID WriteUnaligned64(VOID* Address, UINT64 Value) { CopyMem(Address, &Value, sizeof(Value)); }

// Big-endian access to TPM wire data.
inline UINT16 ReadBigEndian16(const VOID* Address) { return SwapBytes16(ReadUnaligned16(Address)); }
inline UINT32 ReadBigEndian32(const VOID* Address) { return SwapBytes32(ReadUnaligned32(Address)); }
inline VOID WriteBigEndian16(VOID* Address, UINT16 Value) { WriteUnaligned16(Address, SwapBytes16(Value)); }
inline VOID WriteBigEndian32(VOID* Address, UINT32 Value) { WriteUnaligned32(Address, SwapBytes32(Value)); }
