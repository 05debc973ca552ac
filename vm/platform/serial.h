// The first serial port (COM1, a 16550 UART at port 0x3F8), 115200 baud, 8 data bits, no parity,
// one stop bit: the firmware's text console, which Linux later takes over as ttyS0.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

void SerialInit();
// Writes the bytes, "\n" as it stands (callers send "\r\n" where they want both).
void SerialWrite(const char* Bytes, UINTN Length);

}  // namespace vm
