/*
 * Records each byte written to the reset register; a byte with RST_CPU set goes to the installed
 * handler, or aborts when none is installed.
 */
#include "sim/devices/reset_control.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void ResetControl::Write(uint64_t, uint8_t, uint64_t Value) {
  uint8_t value = static_cast<uint8_t>(Value);
  writes_.push_back(value);
  if ((value & kRstCpu) == 0) return;
  if (!handler_) {
    std::fprintf(stderr, "sim::ResetControl: reset 0x%02x requested at port 0xCF9 with no reset handler\n", value);
    std::abort();
  }
  handler_(value);
}

}  // namespace sim
