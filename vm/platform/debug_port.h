// Text to the host through QEMU's debug console (port 0xE9, captured with -debugcon). Everything
// the firmware reports goes out here, one line per record.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

void DebugWrite(const char* Text);
void DebugWriteChar(char C);
// Unsigned number in hexadecimal with a 0x prefix, or in decimal.
void DebugWriteHex(UINT64 Value);
void DebugWriteDecimal(UINT64 Value);
// A GUID in registry form, 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE.
void DebugWriteGuid(const EFI_GUID& Guid);
// Bytes as lower-case hexadecimal pairs, no separators.
void DebugWriteBytes(const void* Data, UINTN Length);

}  // namespace vm
