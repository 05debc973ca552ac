/*
 * Routes the TPM window's accesses to one of two register models that share the bus clock and the
 * engine. Select keeps the bus mapping in step with the chosen interface and any TPM_DID_VID
 * override. It always unmaps first, so SetDidVid can call it again to rebuild the layout.
 */
#include "sim/devices/tpm_window.h"

namespace sim {

TpmWindow::TpmWindow(Bus& Bus, TpmEngine& Engine, TpmInterface Interface)
    : bus_(Bus), fifo_(Bus.Clock(), Engine), crb_(Bus.Clock(), Engine, &Bus) {
  Select(Interface);
}

// Selecting None unmaps the window, so the bus keeps no pointer to a destroyed object.
TpmWindow::~TpmWindow() { Select(TpmInterface::None); }

void TpmWindow::Select(TpmInterface Interface) {
  bus_.Unmap(this);
  interface_ = Interface;
  if (interface_ == TpmInterface::Fifo) bus_.MapMmio(kBase, kSize, this);
  if (interface_ != TpmInterface::Crb) return;
  // The registers, then the data buffer as memory, around TPM_DID_VID when the window answers it.
  constexpr uint64_t data = TpmCrb::kDataBuffer;
  bus_.MapMmioPart(kBase, data, this, 0);
  uint8_t* bytes = crb_.DataBuffer();
  // With an override, the buffer is split in two; the second range's pointer skips exactly the
  // four TPM_DID_VID bytes, which go to Read.
  if (!did_vid_) {
    bus_.MapMemory(kBase + data, kSize - data, bytes, this);
    return;
  }
  bus_.MapMemory(kBase + data, kDidVid - data, bytes, this);
  bus_.MapMmioPart(kBase + kDidVid, 4, this, kDidVid);
  bus_.MapMemory(kBase + kDidVid + 4, kSize - kDidVid - 4, bytes + (kDidVid + 4 - data), this);
}

void TpmWindow::Reset() {
  fifo_.Reset();
  crb_.Reset();
}

BusDevice& TpmWindow::Selected() {
  return interface_ == TpmInterface::Crb ? static_cast<BusDevice&>(crb_) : static_cast<BusDevice&>(fifo_);
}

uint64_t TpmWindow::Read(uint64_t Offset, uint8_t Width) {
  // Only accesses wholly inside the four bytes are answered here. For example, Offset kDidVid + 1
  // with Width 1 shifts right by 8 and masks to 0xFF. The Width 8 branch avoids shifting by 64.
  if (did_vid_ && Offset >= kDidVid && Offset + Width <= kDidVid + 4) {
    const uint64_t value = *did_vid_ >> (8 * (Offset - kDidVid));
    return Width == 8 ? value : value & ((1ULL << (8 * Width)) - 1);
  }
  return Selected().Read(Offset, Width);
}

void TpmWindow::Write(uint64_t Offset, uint8_t Width, uint64_t Value) { Selected().Write(Offset, Width, Value); }

}  // namespace sim
