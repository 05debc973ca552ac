/*
 * Host-build implementation of the facade: each routine passes its space and width to one Read or
 * Write helper, which works on the bus pointer set by AttachHostBus. MMIO bytes the bus exposes
 * through MemoryAt are copied in place, and every other access goes to the bus's virtual Read or
 * Write. With no bus attached, reads give all ones and writes are dropped.
 */
#include "hwio/host/host_bus.h"
#include "hwio/hwio.h"

namespace {
HostBus* gBus = nullptr;

UINT64 Read(HWIO_SPACE space, UINT64 address, UINT8 width) {
  // All ones at full width; the casting wrappers cut it, so MmioRead8 returns 0xFF and IoRead16
  // returns 0xFFFF.
  if (gBus == nullptr) return ~0ULL;
  if (space == HWIO_SPACE::Mmio) {
    if (const UINT8* bytes = gBus->MemoryAt(address, width)) {
      // Starts at zero so that the bytes past Width stay clear after only Width bytes are copied
      // in.
      UINT64 value = 0;
      __builtin_memcpy(&value, bytes, width);
      return value;
    }
  }
  return gBus->Read(space, address, width);
}
VOID Write(HWIO_SPACE space, UINT64 address, UINT8 width, UINT64 value) {
  if (gBus == nullptr) return;
  if (space == HWIO_SPACE::Mmio) {
    if (UINT8* bytes = gBus->MemoryAt(address, width)) {
      __builtin_memcpy(bytes, &value, width);
      return;
    }
  }
  gBus->Write(space, address, width, value);
}
}  // namespace

// Replaces any bus attached before and takes no ownership; the caller keeps the bus alive while it
// is attached.
VOID AttachHostBus(HostBus* Bus) { gBus = Bus; }
HostBus* AttachedHostBus() { return gBus; }

UINT8 MmioRead8(UINT64 Address) { return static_cast<UINT8>(Read(HWIO_SPACE::Mmio, Address, 1)); }
UINT16 MmioRead16(UINT64 Address) { return static_cast<UINT16>(Read(HWIO_SPACE::Mmio, Address, 2)); }
UINT32 MmioRead32(UINT64 Address) { return static_cast<UINT32>(Read(HWIO_SPACE::Mmio, Address, 4)); }
UINT64 MmioRead64(UINT64 Address) { return Read(HWIO_SPACE::Mmio, Address, 8); }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { Write(HWIO_SPACE::Mmio, Address, 1, Value); }
VOID MmioWrite16(UINT64 Address, UINT16 Value) { Write(HWIO_SPACE::Mmio, Address, 2, Value); }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { Write(HWIO_SPACE::Mmio, Address, 4, Value); }
VOID MmioWrite64(UINT64 Address, UINT64 Value) { Write(HWIO_SPACE::Mmio, Address, 8, Value); }

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(Read(HWIO_SPACE::Io, Port, 1)); }
UINT16 IoRead16(UINT16 Port) { return static_cast<UINT16>(Read(HWIO_SPACE::Io, Port, 2)); }
UINT32 IoRead32(UINT16 Port) { return static_cast<UINT32>(Read(HWIO_SPACE::Io, Port, 4)); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Write(HWIO_SPACE::Io, Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { Write(HWIO_SPACE::Io, Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { Write(HWIO_SPACE::Io, Port, 4, Value); }

VOID CpuPause() {
  if (gBus != nullptr) gBus->Pause();
}
