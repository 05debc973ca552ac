// The compiler emits calls to these four for structure copies and large initialisations; an
// image has no C library, so they are provided here from the driver's own routines.
// Built into images only.
#include "tcg2-driver/lib/mem.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  CopyMem(dst, src, n);
  return dst;
}
void* memmove(void* dst, const void* src, size_t n) {
  CopyMem(dst, src, n);
  return dst;
}
void* memset(void* dst, int c, size_t n) {
  SetMem(dst, n, static_cast<UINT8>(c));
  return dst;
}
int memcmp(const void* a, const void* b, size_t n) {
  INTN d = CompareMem(a, b, n);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}
}
