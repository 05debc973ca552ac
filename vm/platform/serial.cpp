#include "vm/platform/serial.h"

#include "hwio/hwio.h"

namespace vm {

namespace {
constexpr UINT16 COM1 = 0x3F8;
constexpr UINT16 DATA = COM1 + 0;          // divisor low byte while DLAB is set
constexpr UINT16 INTERRUPT_ENABLE = COM1 + 1;  // divisor high byte while DLAB is set
constexpr UINT16 FIFO_CONTROL = COM1 + 2;
constexpr UINT16 LINE_CONTROL = COM1 + 3;
constexpr UINT16 MODEM_CONTROL = COM1 + 4;
constexpr UINT16 LINE_STATUS = COM1 + 5;
constexpr UINT8 LINE_DLAB = 0x80;
constexpr UINT8 LINE_8N1 = 0x03;
constexpr UINT8 STATUS_TRANSMIT_EMPTY = 0x20;
}  // namespace

void SerialInit() {
  IoWrite8(INTERRUPT_ENABLE, 0);
  IoWrite8(LINE_CONTROL, LINE_DLAB);
  IoWrite8(DATA, 1);  // 115200 baud
  IoWrite8(INTERRUPT_ENABLE, 0);
  IoWrite8(LINE_CONTROL, LINE_8N1);
  IoWrite8(FIFO_CONTROL, 0xC7);   // FIFOs on and cleared
  IoWrite8(MODEM_CONTROL, 0x03);  // DTR, RTS
}

void SerialWrite(const char* Bytes, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    while ((IoRead8(LINE_STATUS) & STATUS_TRANSMIT_EMPTY) == 0) CpuPause();
    IoWrite8(DATA, static_cast<UINT8>(Bytes[i]));
  }
}

}  // namespace vm
