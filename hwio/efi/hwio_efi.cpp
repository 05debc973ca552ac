// Image backend: every access is exactly one instruction with fixed registers (address in RDX,
// value in AL/AX/EAX/RAX, port in DX), so the compiler can neither fold it into another
// instruction nor split it. The simulator's image loader traps exactly these forms.
//
// In a PE32+ image the routines also carry the layout of routine_table.h, so that the simulator
// can send their calls to its bus without trapping each access. The VM firmware takes them as
// they are.
#include "hwio/efi/routine_table.h"
#include "hwio/hwio.h"

#if defined(EFI_IMAGE_BUILD)
// The linker joins the "$a" and "$b" parts into one section, in that order: the routines first,
// then the table, which starts on a boundary of its own so that the last routine has its full
// share of bytes too.
#define HWIO_ROUTINE __attribute__((section(HWIO_ROUTINE_SECTION "$a"), aligned(HWIO_ROUTINE_ALIGNMENT)))
#define HWIO_TEXT(Value) #Value
#define HWIO_VALUE_TEXT(Value) HWIO_TEXT(Value)
#define HWIO_TABLE_ENTRY(Name) ".rva " #Name "\n"
__asm__(".section " HWIO_ROUTINE_SECTION "$b,\"xr\"\n"
        ".balign " HWIO_VALUE_TEXT(HWIO_ROUTINE_ALIGNMENT) "\n"
        ".ascii \"" HWIO_ROUTINE_TABLE_SIGNATURE "\"\n"
        HWIO_ROUTINES(HWIO_TABLE_ENTRY)
        ".text\n");
#else
#define HWIO_ROUTINE
#endif

HWIO_ROUTINE UINT8 MmioRead8(UINT64 Address) {
  UINT8 v;
  __asm__ volatile("movb (%%rdx), %%al" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
HWIO_ROUTINE UINT16 MmioRead16(UINT64 Address) {
  UINT16 v;
  __asm__ volatile("movw (%%rdx), %%ax" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
HWIO_ROUTINE UINT32 MmioRead32(UINT64 Address) {
  UINT32 v;
  __asm__ volatile("movl (%%rdx), %%eax" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
HWIO_ROUTINE UINT64 MmioRead64(UINT64 Address) {
  UINT64 v;
  __asm__ volatile("movq (%%rdx), %%rax" : "=a"(v) : "d"(Address) : "memory");
  return v;
}
HWIO_ROUTINE VOID MmioWrite8(UINT64 Address, UINT8 Value) {
  __asm__ volatile("movb %%al, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}
HWIO_ROUTINE VOID MmioWrite16(UINT64 Address, UINT16 Value) {
  __asm__ volatile("movw %%ax, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}
HWIO_ROUTINE VOID MmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ volatile("movl %%eax, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}
HWIO_ROUTINE VOID MmioWrite64(UINT64 Address, UINT64 Value) {
  __asm__ volatile("movq %%rax, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
}

HWIO_ROUTINE UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  __asm__ volatile("inb %%dx, %%al" : "=a"(v) : "d"(Port) : "memory");
  return v;
}
HWIO_ROUTINE UINT16 IoRead16(UINT16 Port) {
  UINT16 v;
  __asm__ volatile("inw %%dx, %%ax" : "=a"(v) : "d"(Port) : "memory");
  return v;
}
HWIO_ROUTINE UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ volatile("inl %%dx, %%eax" : "=a"(v) : "d"(Port) : "memory");
  return v;
}
HWIO_ROUTINE VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %%al, %%dx" : : "a"(Value), "d"(Port) : "memory");
}
HWIO_ROUTINE VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %%ax, %%dx" : : "a"(Value), "d"(Port) : "memory");
}
HWIO_ROUTINE VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %%eax, %%dx" : : "a"(Value), "d"(Port) : "memory");
}

HWIO_ROUTINE VOID CpuPause() { __asm__ volatile("pause" : : : "memory"); }
