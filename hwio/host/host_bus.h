// Host backend of the hardware facade: every access is forwarded to the bus that the simulator
// has attached. With no bus attached, reads float high (all ones) and writes are dropped, as on a
// bus where nothing decodes the address.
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
};

// Attaches the bus that receives every access; nullptr detaches it.
VOID AttachHostBus(HostBus* Bus);
HostBus* AttachedHostBus();
