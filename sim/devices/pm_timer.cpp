#include "sim/devices/pm_timer.h"

namespace sim {

// Narrow reads see the bytes of the counter at their offset.
uint64_t PmTimer::Read(uint64_t Offset, uint8_t) {
  uint32_t value = Counter() >> (8 * Offset);
  clock_.AdvanceTicks(ticks_per_read_);
  return value;
}

}  // namespace sim
