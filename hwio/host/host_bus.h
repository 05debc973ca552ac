// Host backend of the hardware facade: every access is forwarded to the bus that the simulator
// has attached, except the bytes of MMIO that the bus serves as plain memory, which the facade
// reads and writes in place. With no bus attached, reads float high (all ones) and writes are
// dropped, as on a bus where nothing decodes the address.
#pragma once

#include "uefi/uefi_types.h"

enum class HWIO_SPACE : UINT8 { Mmio, Io };

class HostBus {
 public:
  virtual ~HostBus() = default;
  // Width is 1, 2, 4 or 8 bytes.
  virtual UINT64 Read(HWIO_SPACE Space, UINT64 Address, UINT8 Width) = 0;
  virtual VOID Write(HWIO_SPACE Space, UINT64 Address, UINT8 Width, UINT64 Value) = 0;
  virtual VOID Pause() {}

  // The bytes that hold MMIO [Address, Address + Width) when the bus serves all of it as plain
  // memory (no access there has a side effect); nullptr otherwise.
  UINT8* MemoryAt(UINT64 Address, UINT8 Width) const {
    for (UINTN i = 0; i < memory_count_; ++i) {
      const MemoryWindow& w = memory_[i];
      if (Address - w.Base < w.Size && Width <= w.Size - (Address - w.Base)) return w.Bytes + (Address - w.Base);
    }
    return nullptr;
  }

 protected:
  struct MemoryWindow {
    UINT64 Base;
    UINT64 Size;
    UINT8* Bytes;
  };
  static constexpr UINTN kMaxMemoryWindows = 4;
  MemoryWindow memory_[kMaxMemoryWindows] = {};
  UINTN memory_count_ = 0;
};

// Attaches the bus that receives every access; nullptr detaches it.
VOID AttachHostBus(HostBus* Bus);
HostBus* AttachedHostBus();
