/*
 * Writes results to the debug port as text lines. Each line is the key, then for every form but
 * ReportLine a space and one value, then a newline.
 */
#include "vm/bds/report.h"

#include "vm/platform/debug_port.h"

namespace vm {

namespace {
constexpr UINTN BYTES_PER_LINE = 64;
}  // namespace

void ReportLine(const char* Key) {
  DebugWrite(Key);
  DebugWriteChar('\n');
}

void ReportHex(const char* Key, UINT64 Value) {
  DebugWrite(Key);
  DebugWriteChar(' ');
  DebugWriteHex(Value);
  DebugWriteChar('\n');
}

void ReportDecimal(const char* Key, UINT64 Value) {
  DebugWrite(Key);
  DebugWriteChar(' ');
  DebugWriteDecimal(Value);
  DebugWriteChar('\n');
}

void ReportText(const char* Key, const char* Text) {
  DebugWrite(Key);
  DebugWriteChar(' ');
  DebugWrite(Text);
  DebugWriteChar('\n');
}

// Long data is split into lines of at most 64 bytes, each starting with the key again: 150 bytes
// give lines of 64, 64 and 22, and zero bytes write nothing.
void ReportBytes(const char* Key, const void* Data, UINTN Length) {
  const auto* bytes = static_cast<const UINT8*>(Data);
  for (UINTN at = 0; at < Length; at += BYTES_PER_LINE) {
    DebugWrite(Key);
    DebugWriteChar(' ');
    DebugWriteBytes(bytes + at, Length - at < BYTES_PER_LINE ? Length - at : BYTES_PER_LINE);
    DebugWriteChar('\n');
  }
}

}  // namespace vm
