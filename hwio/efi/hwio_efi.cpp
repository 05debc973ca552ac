// Image backend: every access is exactly one instruction with fixed registers (address in RDX,
// value in AL/AX/EAX/RAX, port in DX), so the compiler can neither fold it into another
// instruction nor split it. The simulator's image loader traps exactly these forms.
#include "hwio/hwio.h"

UINT8 MmioRead8(UINT64 Address) {
  UINT8 v;
  __asm__ volatile("movb (%%rdx), %%al" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
UINT16 MmioRead16(UINT64 Address) {
  UINT16 v;
  __asm__ volatile("movw (%%rdx), %%ax" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
UINT32 MmioRead32(UINT64 Address) {
  UINT32 v;
  __asm__ volatile("movl (%%rdx), %%eax" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
UINT64 MmioRead64(UINT64 Address) {
  UINT64 v;
  __asm__ volatile("movq (%%rdx), %%rax" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
VOID MmioWrite8(UINT64 Address, UINT8 Value) {
  __asm__ volatile("movb %%al, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}
VOID MmioWrite16(UINT64 Address, UINT16 Value) {
  __asm__ volatile("movw %%ax, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}
VOID MmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ volatile("movl %%eax, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}
VOID MmioWrite64(UINT64 Address, UINT64 Value) {
  __asm__ volatile("movq %%rax, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}

UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  __asm__ volatile("inb %%dx, %%al" : "=a"(v) : "d"(Port) : "memory");
  return v;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 v;
  __asm__ volatile("inw %%dx, %%ax" : "=a"(v) : "d"(Port) : "memory");
  return v;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ volatile("inl %%dx, %%eax" : "=a"(v) : "d"(Port) : "memory");
  return v;
}
VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %%al, %%dx" : : "a"(Value), "d"(Port) : "memory");
}
VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %%ax, %%dx" : : "a"(Value), "d"(Port) : "memory");
}
VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %%eax, %%dx" : : "a"(Value), "d"(Port) : "memory");
}

VOID CpuPause() { __asm__ volatile("pause" : : : "memory"); }
