#include "vm/tpm/poll.h"

namespace vm {

namespace {
constexpr UINT32 COUNTER_24_BIT_MAX = 0xFFFFFF;
}  // namespace

void StopwatchStart(PM_STOPWATCH* Watch) {
  Watch->Last = IoRead32(PM_TIMER_PORT);
  Watch->Ticks = 0;
}

// A reading below the previous one is a wrap: of a 24-bit counter when the previous reading fits
// in 24 bits, else of a 32-bit one (a 32-bit counter below 2^24 would need a whole 20-minute
// cycle between two readings to go backwards).
UINT64 StopwatchTicks(PM_STOPWATCH* Watch) {
  const UINT32 now = IoRead32(PM_TIMER_PORT);
  UINT64 distance;
  if (now >= Watch->Last) {
    distance = now - Watch->Last;
  } else if (Watch->Last <= COUNTER_24_BIT_MAX) {
    distance = (UINT64{COUNTER_24_BIT_MAX} + 1) - Watch->Last + now;
  } else {
    distance = (UINT64{1} << 32) - Watch->Last + now;
  }
  Watch->Last = now;
  Watch->Ticks += distance;
  return Watch->Ticks;
}

}  // namespace vm
