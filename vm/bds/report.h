// Records of the report to the host (vm_protocol.h): one line each, on the debug console.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

// "Key" alone, or "Key 0xValue".
void ReportLine(const char* Key);
void ReportHex(const char* Key, UINT64 Value);
void ReportDecimal(const char* Key, UINT64 Value);
// "Key Text".
void ReportText(const char* Key, const char* Text);
// Bytes as "Key HEX" lines of up to 64 bytes each.
void ReportBytes(const char* Key, const void* Data, UINTN Length);

}  // namespace vm
