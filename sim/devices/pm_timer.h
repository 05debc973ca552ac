// ACPI power-management timer (ACPI 6.5 section 4.8.3.3): a free-running counter at 3,579,545 Hz
// behind I/O port 0x408, read-only, 32 bits wide or 24 as on many chipsets. It counts the bus's
// virtual clock, and every read costs virtual time, so a busy-wait on it ends after a handful of
// reads and takes no host time.
#pragma once

#include <cstdint>

#include "sim/devices/bus.h"

namespace sim {

class PmTimer : public BusDevice {
 public:
  static constexpr uint16_t kPort = 0x408;
  static constexpr uint16_t kSize = 4;
  // A 30 us wait (107 ticks) then takes five reads.
  static constexpr uint64_t kDefaultTicksPerRead = 32;

  explicit PmTimer(VirtualClock& Clock) : clock_(Clock) {}

  // The counter now, without the cost of a read.
  uint32_t Counter() const { return static_cast<uint32_t>(clock_.Ticks() + counter_offset_) & mask_; }
  // The counter reads Value (cut to the width) now and counts on from there, e.g. from just below
  // the wrap.
  void SetCounter(uint32_t Value) { counter_offset_ = Value - static_cast<uint32_t>(clock_.Ticks()); }
  // A counter Bits wide (24 or 32, the default) wraps to 0 past 2^Bits - 1.
  void SetWidth(unsigned Bits) { mask_ = static_cast<uint32_t>((uint64_t{1} << Bits) - 1); }
  // Virtual time that one read of the counter costs; 1 makes every tick observable.
  void SetTicksPerRead(uint64_t Ticks) { ticks_per_read_ = Ticks; }

  // A read returns the counter as it was when the read began, then the clock moves on.
  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  // The register is read-only: writes change nothing.
  void Write(uint64_t, uint8_t, uint64_t) override {}

 private:
  VirtualClock& clock_;
  uint32_t counter_offset_ = 0;  // counter minus clock ticks, modulo 2^32
  uint32_t mask_ = 0xFFFFFFFF;
  uint64_t ticks_per_read_ = kDefaultTicksPerRead;
};

}  // namespace sim
