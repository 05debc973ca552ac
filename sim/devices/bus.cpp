#include "sim/devices/bus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;

uint64_t WidthMask(uint8_t width) { return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

const char* SpaceName(HWIO_SPACE space) { return space == HWIO_SPACE::Mmio ? "MMIO" : "I/O"; }

}  // namespace

// Whole seconds and the remainder are converted apart, so that no product overflows 64 bits
// however long the simulated machine runs.
uint64_t VirtualClock::Microseconds() const {
  return ticks_ / kTicksPerSecond * kMicrosecondsPerSecond +
         ticks_ % kTicksPerSecond * kMicrosecondsPerSecond / kTicksPerSecond;
}

void VirtualClock::AdvanceMicroseconds(uint64_t us) {
  uint64_t part = us % kMicrosecondsPerSecond * kTicksPerSecond;
  ticks_ += us / kMicrosecondsPerSecond * kTicksPerSecond + (part + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond;
}

void Bus::MapMmio(uint64_t Base, uint64_t Size, BusDevice* Device) {
  Map(Range{HWIO_SPACE::Mmio, Base, Size, Device, 0, nullptr});
}

void Bus::MapIo(uint16_t Base, uint16_t Size, BusDevice* Device) {
  Map(Range{HWIO_SPACE::Io, Base, Size, Device, 0, nullptr});
}

void Bus::MapMmioPart(uint64_t Base, uint64_t Size, BusDevice* Device, uint64_t Offset) {
  Map(Range{HWIO_SPACE::Mmio, Base, Size, Device, Offset, nullptr});
}

void Bus::MapMemory(uint64_t Base, uint64_t Size, uint8_t* Bytes, BusDevice* Owner) {
  size_t memory = 0;
  for (const Range& r : ranges_) memory += r.Bytes != nullptr ? 1 : 0;
  if (memory == kMaxMemoryWindows) {
    std::fprintf(stderr, "sim::Bus: more than %zu memory ranges\n", static_cast<size_t>(kMaxMemoryWindows));
    std::abort();
  }
  Map(Range{HWIO_SPACE::Mmio, Base, Size, Owner, 0, Bytes});
  PublishMemory();
}

void Bus::PublishMemory() {
  memory_count_ = 0;
  if (tracing_) return;
  for (const Range& r : ranges_) {
    if (r.Bytes != nullptr) memory_[memory_count_++] = MemoryWindow{r.Base, r.Size, r.Bytes};
  }
}

// A range that is empty, wraps past the top of its space, or shares an address with another range
// of the same space is a fault in whoever builds the platform: stop at once rather than let two
// models answer one address.
void Bus::Map(const Range& R) {
  const HWIO_SPACE Space = R.Space;
  const uint64_t Base = R.Base, Size = R.Size;
  uint64_t top = Space == HWIO_SPACE::Io ? 0xFFFF : ~0ULL;
  if (Size == 0 || Base > top || Size - 1 > top - Base) {
    std::fprintf(stderr, "sim::Bus: invalid %s range 0x%llx size 0x%llx\n", SpaceName(Space),
                 static_cast<unsigned long long>(Base), static_cast<unsigned long long>(Size));
    std::abort();
  }
  uint64_t last = Base + (Size - 1);
  for (const Range& r : ranges_) {
    if (r.Space == Space && r.Base <= last && Base <= r.Base + (r.Size - 1)) {
      std::fprintf(stderr, "sim::Bus: %s range 0x%llx size 0x%llx overlaps 0x%llx size 0x%llx\n", SpaceName(Space),
                   static_cast<unsigned long long>(Base), static_cast<unsigned long long>(Size),
                   static_cast<unsigned long long>(r.Base), static_cast<unsigned long long>(r.Size));
      std::abort();
    }
  }
  ranges_.push_back(R);
}

bool Bus::MmioRangeFree(uint64_t Base, uint64_t Size) const {
  if (Size == 0 || Size - 1 > ~0ULL - Base) return false;
  const uint64_t last = Base + (Size - 1);
  for (const Range& r : ranges_) {
    if (r.Space == HWIO_SPACE::Mmio && r.Base <= last && Base <= r.Base + (r.Size - 1)) return false;
  }
  return true;
}

void Bus::Unmap(BusDevice* Device) {
  std::erase_if(ranges_, [Device](const Range& r) { return r.Device == Device; });
  PublishMemory();
}

// A range claims an access only when every byte of it lies inside the range; an access that
// straddles the end of a range is decoded by nobody.
const Bus::Range* Bus::Find(HWIO_SPACE Space, uint64_t Address, uint8_t Width) const {
  auto claims = [&](const Range& r) {
    return r.Space == Space && Address >= r.Base && Width <= r.Size && Address - r.Base <= r.Size - Width;
  };
  size_t& last = last_[Space == HWIO_SPACE::Mmio ? 0 : 1];
  if (last < ranges_.size() && claims(ranges_[last])) return &ranges_[last];
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (claims(ranges_[i])) {
      last = i;
      return &ranges_[i];
    }
  }
  return nullptr;
}

uint64_t Bus::Read(HWIO_SPACE Space, uint64_t Address, uint8_t Width) {
  uint64_t mask = WidthMask(Width);
  const Range* r = Find(Space, Address, Width);
  uint64_t value = mask;
  if (r != nullptr && r->Bytes != nullptr) {
    value = 0;
    std::memcpy(&value, r->Bytes + (Address - r->Base), Width);
  } else if (r != nullptr) {
    value = r->Device->Read(r->Offset + (Address - r->Base), Width) & mask;
  }
  if (tracing_) trace_.push_back(BusAccess{Space, false, Address, Width, value});
  return value;
}

// The write is traced before the model sees it: a model may end the boot from inside the write
// (a reset request) and never return here.
void Bus::Write(HWIO_SPACE Space, uint64_t Address, uint8_t Width, uint64_t Value) {
  Value &= WidthMask(Width);
  if (tracing_) trace_.push_back(BusAccess{Space, true, Address, Width, Value});
  const Range* r = Find(Space, Address, Width);
  if (r != nullptr && r->Bytes != nullptr) {
    std::memcpy(r->Bytes + (Address - r->Base), &Value, Width);
  } else if (r != nullptr) {
    r->Device->Write(r->Offset + (Address - r->Base), Width, Value);
  }
}

void Bus::Pause() { clock_.AdvanceTicks(pause_ticks_); }

}  // namespace sim
