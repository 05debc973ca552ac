#include "tcg2-driver/tpm/delay.h"

#include "hwio/hwio.h"

namespace {

// Waits longer than this are split, so that the signed distance to the target never leaves the
// range of an INT32.
constexpr UINT32 PM_TIMER_MAX_PIECE = 0x40000000;

// Comparing the signed 32-bit distance to the target, rather than the readings themselves, makes a
// wrap of the counter during the wait harmless.
VOID PmTimerWaitPiece(UINT32 Ticks) {
  const UINT32 target = PmTimerRead() + Ticks;
  while (static_cast<INT32>(target - PmTimerRead()) >= 0) {
    CpuPause();
  }
}

}  // namespace

UINT32 PmTimerRead() { return IoRead32(PM_TIMER_PORT); }

VOID PmTimerWaitTicks(UINT32 Ticks) {
  PmTimerWaitPiece(Ticks & (PM_TIMER_MAX_PIECE - 1));
  for (UINT32 pieces = Ticks >> 30; pieces != 0; --pieces) {
    PmTimerWaitPiece(PM_TIMER_MAX_PIECE);
  }
}

VOID DelayMicroseconds(UINT64 Microseconds) {
  PmTimerWaitTicks(static_cast<UINT32>(Microseconds * PM_TIMER_FREQUENCY / 1000000));
}
