#include "tcg2-driver/lib/mem.h"

// The bulk work uses the string instructions: they run at memory speed on every x86-64 core we
// target, and, unlike a plain loop, they cannot be turned back into calls to memcpy or memset
// by the compiler (which inside an image would call these very routines).

VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* d = static_cast<UINT8*>(Destination);
  auto* s = static_cast<const UINT8*>(Source);
  if (Length == 0 || d == s) return;
  if (d < s || d >= s + Length) {
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(Length) : : "memory");
    return;
  }
  // Destination overlaps the source's tail: copy from the end, whole words first.
  d += Length;
  s += Length;
  while (Length >= 8) {
    d -= 8;
    s -= 8;
    Length -= 8;
    UINT64 w;
    __asm__ volatile("movq (%1), %0" : "=r"(w) : "r"(s) : "memory");
    __asm__ volatile("movq %1, (%0)" : : "r"(d), "r"(w) : "memory");
  }
  while (Length > 0) {
    --d;
    --s;
    --Length;
    *d = *s;
  }
}

VOID SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  auto* d = static_cast<UINT8*>(Buffer);
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(Length) : "a"(Value) : "memory");
}

VOID SetMem64(VOID* Buffer, UINTN Length, UINT64 Value) {
  auto* d = static_cast<UINT8*>(Buffer);
  UINTN words = Length / 8;
  __asm__ volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(Value) : "memory");
  for (UINTN i = 0; i < Length % 8; ++i) d[i] = static_cast<UINT8>(Value >> (8 * i));
}

VOID SetMem32(VOID* Buffer, UINTN Length, UINT32 Value) {
  SetMem64(Buffer, Length, (static_cast<UINT64>(Value) << 32) | Value);
}

VOID ZeroMem(VOID* Buffer, UINTN Length) { SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID* First, const VOID* Second, UINTN Length) {
  auto* a = static_cast<const UINT8*>(First);
  auto* b = static_cast<const UINT8*>(Second);
  for (UINTN i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
  }
  return 0;
}

UINTN StrLen16(const CHAR16* String) {
  UINTN n = 0;
  while (String[n] != 0) ++n;
  return n;
}
