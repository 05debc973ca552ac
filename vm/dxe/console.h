// The text console (UEFI 2.10 sections 12.3 and 12.4) on a byte sink such as a serial port:
// ConOut and StdErr write there, one 80 x 25 mode, CHAR16 text written as ASCII (anything else as
// '?'); ConIn is empty, its key never comes.
#pragma once

#include "uefi/simple_text.h"
#include "uefi/system_table.h"

namespace vm {

using CONSOLE_WRITE = void (*)(const char* Bytes, UINTN Length);

// Installs both protocols on one handle and enters it in the system table as the console in,
// out and standard error, CRC renewed.
EFI_STATUS DxeInstallConsole(EFI_SYSTEM_TABLE* SystemTable, CONSOLE_WRITE Write);

}  // namespace vm
