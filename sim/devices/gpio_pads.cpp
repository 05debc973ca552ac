/*
 * Serves a pad group's register space byte by byte: Stored maps each byte offset to dword 0 or
 * dword 1 of its pad, reads assemble the value from those dwords, and writes replace only the
 * addressed bytes. Dword 0 is read through Dword0, which swaps the stored RX bit for the board's
 * input level, so firmware writes to that bit never show.
 */
#include "sim/devices/gpio_pads.h"

namespace sim {

uint32_t GpioPadGroup::Dword0(const Pad& P) {
  const bool input = (P.Dw0 & kRxDisable) == 0 && P.InputHigh;
  return (P.Dw0 & ~kRxState) | (input ? kRxState : 0);
}

uint32_t* GpioPadGroup::Stored(uint64_t Offset) {
  if (Offset < kPadConfigBase) return nullptr;
  // Example: offset 0x50D gives (0x50D - 0x500) / 8 = pad 1, with remainder 5, so the byte lies in
  // that pad's dword 1.
  const uint64_t pad = (Offset - kPadConfigBase) / kPadConfigStride;
  if (pad >= pads_.size()) return nullptr;
  return (Offset - kPadConfigBase) % kPadConfigStride < 4 ? &pads_[pad].Dw0 : &pads_[pad].Dw1;
}

// The dword holding the byte at Offset, as a read returns it.
uint32_t GpioPadGroup::ReadDword(uint64_t Offset) {
  const uint32_t* stored = Stored(Offset);
  if (stored == nullptr) return 0;
  const uint64_t pad = (Offset - kPadConfigBase) / kPadConfigStride;
  return stored == &pads_[pad].Dw0 ? Dword0(pads_[pad]) : *stored;
}

uint64_t GpioPadGroup::Read(uint64_t Offset, uint8_t Width) {
  uint64_t value = 0;
  for (uint8_t i = 0; i < Width; ++i) {
    const uint64_t at = Offset + i;
    value |= uint64_t{static_cast<uint8_t>(ReadDword(at) >> (8 * (at % 4)))} << (8 * i);
  }
  return value;
}

void GpioPadGroup::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  for (uint8_t i = 0; i < Width; ++i) {
    const uint64_t at = Offset + i;
    uint32_t* stored = Stored(at);
    if (stored == nullptr) continue;
    const unsigned shift = 8 * (at % 4);
    *stored = (*stored & ~(0xFFu << shift)) | uint32_t{static_cast<uint8_t>(Value >> (8 * i))} << shift;
  }
}

}  // namespace sim
