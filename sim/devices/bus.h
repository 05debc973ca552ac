// The simulated platform's bus: maps MMIO ranges and I/O port ranges to device models, and
// carries the virtual clock that timed devices (the PM timer, the TPM) count in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hwio/host/host_bus.h"

namespace sim {

// Virtual time, counted in ticks of the ACPI PM timer (3,579,545 Hz). Nothing in the simulator
// reads the host clock: waits are exact, deterministic and fast.
class VirtualClock {
 public:
  static constexpr uint64_t kTicksPerSecond = 3579545;
  uint64_t Ticks() const { return ticks_; }
  void AdvanceTicks(uint64_t ticks) { ticks_ += ticks; }
  // Whole microseconds elapsed since the clock started (floor).
  uint64_t Microseconds() const;
  // Advances by at least the given time (rounded up to whole ticks).
  void AdvanceMicroseconds(uint64_t us);

 private:
  uint64_t ticks_ = 0;
};

// A device model behind an MMIO or I/O range. Offsets are relative to the range's base; Width is
// 1, 2, 4 or 8. A model sees every access, so it can model read and write side effects.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual uint64_t Read(uint64_t Offset, uint8_t Width) = 0;
  virtual void Write(uint64_t Offset, uint8_t Width, uint64_t Value) = 0;
};

struct BusAccess {
  HWIO_SPACE Space;
  bool IsWrite;
  uint64_t Address;
  uint8_t Width;
  uint64_t Value;
};

class Bus : public HostBus {
 public:
  // Ranges may not overlap, be empty or run past the top of their space; mapping such a range
  // aborts (a simulator bug, not a driver's).
  void MapMmio(uint64_t Base, uint64_t Size, BusDevice* Device);
  void MapIo(uint16_t Base, uint16_t Size, BusDevice* Device);
  // Maps MMIO [Base, Base + Size) to the device as if it were mapped from Base - Offset: the
  // device sees offsets from there, for a device whose registers are split around other ranges.
  void MapMmioPart(uint64_t Base, uint64_t Size, BusDevice* Device, uint64_t Offset);
  // Unmaps the device's ranges, the memory it serves among them.
  void Unmap(BusDevice* Device);
  // Serves MMIO [Base, Base + Size) as the plain memory at Bytes on behalf of Owner, for data a
  // device model keeps where no access has a side effect (a command buffer): reads and writes
  // move the bytes, and the host facade does so in place, without a call to the bus (at most
  // four such ranges).
  void MapMemory(uint64_t Base, uint64_t Size, uint8_t* Bytes, BusDevice* Owner);
  // Whether [Base, Base + Size) is a range MapMmio takes: not empty, inside the space, and sharing
  // no address with a mapped range.
  bool MmioRangeFree(uint64_t Base, uint64_t Size) const;

  // Unclaimed reads float high (all ones of the width); unclaimed writes are dropped.
  uint64_t Read(HWIO_SPACE Space, uint64_t Address, uint8_t Width) override;
  void Write(HWIO_SPACE Space, uint64_t Address, uint8_t Width, uint64_t Value) override;
  // PAUSE costs virtual time too, so that a spin loop that only pauses still sees time pass.
  void Pause() override;
  void SetPauseTicks(uint64_t Ticks) { pause_ticks_ = Ticks; }

  VirtualClock& Clock() { return clock_; }

  // Optional access trace, for tests that assert on the exact sequence of register accesses;
  // while it is on, memory ranges are accessed through the bus too, so that it sees them.
  void SetTracing(bool On) {
    tracing_ = On;
    PublishMemory();
  }
  const std::vector<BusAccess>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }

 private:
  // A device's range, or memory it serves (Bytes set).
  struct Range {
    HWIO_SPACE Space;
    uint64_t Base;
    uint64_t Size;
    BusDevice* Device;
    uint64_t Offset;  // of Base in the device's register space
    uint8_t* Bytes;
  };
  void Map(const Range& R);
  // Hands the memory ranges to the host facade (none while tracing).
  void PublishMemory();
  const Range* Find(HWIO_SPACE Space, uint64_t Address, uint8_t Width) const;

  std::vector<Range> ranges_;
  // The range that claimed the latest access of each space: drivers poll a status register and
  // the PM timer in turn thousands of times over. Ranges of a space never overlap, so trying that
  // range first finds what the scan would.
  mutable size_t last_[2] = {0, 0};
  VirtualClock clock_;
  uint64_t pause_ticks_ = 1;
  bool tracing_ = false;
  std::vector<BusAccess> trace_;
};

}  // namespace sim
