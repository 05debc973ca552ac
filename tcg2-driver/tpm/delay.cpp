#include "tcg2-driver/tpm/delay.h"

#include "hwio/hwio.h"

UINT32 PmTimerRead() { return IoRead32(PM_TIMER_PORT); }

// A 32-bit counter runs backwards only at its wrap, from near 0xFFFFFFFF; one that runs backwards
// from 0xFFFFFF or below is 24 bits wide and wrapped to 0 past 0xFFFFFF.
UINT32 PmTimerTicksBetween(UINT32 Earlier, UINT32 Later) {
  const UINT32 ticks = Later - Earlier;
  return Later < Earlier && Earlier <= PM_TIMER_24_BIT_MAX ? ticks + PM_TIMER_24_BIT_MAX + 1 : ticks;
}

// Adds up the ticks between successive readings rather than waiting for a target reading, which
// a 24-bit counter never shows when it lies past 0xFFFFFF. 64 bits hold any wait and its last step.
VOID PmTimerWaitTicks(UINT32 Ticks) {
  UINT32 previous = PmTimerRead();
  UINT64 passed = 0;
  for (;;) {
    const UINT32 now = PmTimerRead();
    passed += PmTimerTicksBetween(previous, now);
    if (passed > Ticks) return;
    previous = now;
    CpuPause();
  }
}

VOID DelayMicroseconds(UINT64 Microseconds) {
  PmTimerWaitTicks(static_cast<UINT32>(Microseconds * PM_TIMER_FREQUENCY / 1000000));
}
