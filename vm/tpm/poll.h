// Bounded waits measured on the ACPI PM timer (I/O port 0x408, 3,579,545 Hz). The counter is 24
// bits wide on some chipsets (q35 among them) and 32 on others; the stopwatch adds up the forward
// distance between successive readings, so it needs no knowledge of the width as long as it is
// read at least once per wrap (4.6 s at 24 bits).
#pragma once

#include "hwio/hwio.h"
#include "uefi/uefi_types.h"

namespace vm {

inline constexpr UINT16 PM_TIMER_PORT = 0x408;
inline constexpr UINT64 PM_TIMER_HZ = 3579545;

struct PM_STOPWATCH {
  UINT32 Last;   // the previous reading
  UINT64 Ticks;  // ticks counted since the start
};

void StopwatchStart(PM_STOPWATCH* Watch);
// Ticks since StopwatchStart, taking a new reading.
UINT64 StopwatchTicks(PM_STOPWATCH* Watch);

constexpr UINT64 MillisecondsToTicks(UINT64 Milliseconds) { return (Milliseconds * PM_TIMER_HZ + 999) / 1000; }

// Calls Done until it returns TRUE or TimeoutMs have passed; TRUE when Done did. Done is asked
// once more after the time is up, so a slow reader still sees a condition that came true.
template <typename CONDITION>
BOOLEAN WaitUntil(UINT32 TimeoutMs, CONDITION Done) {
  PM_STOPWATCH watch;
  StopwatchStart(&watch);
  const UINT64 limit = MillisecondsToTicks(TimeoutMs);
  while (!Done()) {
    if (StopwatchTicks(&watch) >= limit) return Done() ? TRUE : FALSE;
    CpuPause();
  }
  return TRUE;
}

}  // namespace vm
