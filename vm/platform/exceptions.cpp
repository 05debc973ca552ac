#include "vm/platform/exceptions.h"

#include "uefi/uefi_types.h"
#include "vm/platform/chipset.h"
#include "vm/platform/debug_port.h"
#include "vm/platform/serial.h"

extern "C" char exception_vectors[];

namespace vm {

namespace {

constexpr UINTN VECTORS = 32;
constexpr UINTN STUB_SIZE = 16;  // the stubs' alignment in boot/exceptions.S
constexpr UINT16 CODE_SELECTOR = 0x18;  // the 64-bit code segment of the reset block's GDT

struct [[gnu::packed]] IDT_ENTRY {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;  // present, ring 0, 64-bit interrupt gate
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IDT_ENTRY) == 16);

struct [[gnu::packed]] IDT_POINTER {
  UINT16 Limit;
  UINT64 Base;
};

alignas(16) IDT_ENTRY Idt[VECTORS];

// The stack as the stub leaves it.
struct EXCEPTION_FRAME {
  UINT64 Vector;
  UINT64 ErrorCode;
  UINT64 Rip;
  UINT64 Cs;
  UINT64 Rflags;
  UINT64 Rsp;
  UINT64 Ss;
};

void SerialText(const char* Text) {
  UINTN length = 0;
  while (Text[length] != '\0') ++length;
  SerialWrite(Text, length);
}

void SerialHex(UINT64 Value) {
  char digits[19] = {'0', 'x'};
  for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(Value >> (60 - 4 * i)) & 0xF];
  digits[18] = '\0';
  SerialText(digits);
}

}  // namespace

void InstallExceptionHandlers() {
  for (UINTN v = 0; v < VECTORS; ++v) {
    const UINT64 handler = reinterpret_cast<UINT64>(exception_vectors + v * STUB_SIZE);
    Idt[v] = IDT_ENTRY{static_cast<UINT16>(handler), CODE_SELECTOR, 0, 0x8E, static_cast<UINT16>(handler >> 16),
                       static_cast<UINT32>(handler >> 32), 0};
  }
  const IDT_POINTER pointer{sizeof(Idt) - 1, reinterpret_cast<UINT64>(Idt)};
  __asm__ volatile("lidt %0" : : "m"(pointer));
}

// "exception VECTOR ERROR RIP CR2" on both consoles, then the run ends with an error.
extern "C" [[noreturn]] void ReportException(const EXCEPTION_FRAME* Frame) {
  UINT64 cr2 = 0;
  __asm__ volatile("mov %%cr2, %0" : "=r"(cr2));
  const UINT64 values[] = {Frame->Vector, Frame->ErrorCode, Frame->Rip, cr2};
  DebugWrite("exception");
  SerialText("\r\nfirmware: exception");
  for (UINT64 value : values) {
    DebugWriteChar(' ');
    DebugWriteHex(value);
    SerialText(" ");
    SerialHex(value);
  }
  DebugWriteChar('\n');
  SerialText("\r\n");
  ExitVm(1);
}

}  // namespace vm
