// The pad configuration registers of one GPIO pad group, a register space behind a sideband port.
// Pad n has its configuration dword 0 at 0x500 + 8n and dword 1 at 0x504 + 8n.
//
// Dword 0 bits that the model gives a meaning:
//   bit 0     output level (TX state), as firmware writes it
//   bit 1     input level (RX state), read-only: the level the board drives on the pad while the
//             input buffer is enabled, 0 while it is disabled
//   bit 8     output buffer disabled
//   bit 9     input buffer disabled
// Every other bit of both dwords is kept as written. Registers outside the pad area read 0 and
// ignore writes. Any width and alignment is served, byte by byte over the dwords.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/bus.h"

namespace sim {

class GpioPadGroup : public BusDevice {
 public:
  static constexpr uint64_t kPadConfigBase = 0x500;
  static constexpr uint64_t kPadConfigStride = 8;
  static constexpr uint32_t kTxState = 1u << 0;
  static constexpr uint32_t kRxState = 1u << 1;
  static constexpr uint32_t kTxDisable = 1u << 8;
  static constexpr uint32_t kRxDisable = 1u << 9;

  explicit GpioPadGroup(uint8_t PadCount) : pads_(PadCount) {}

  uint8_t PadCount() const { return static_cast<uint8_t>(pads_.size()); }
  // Board side: the level driven onto the pad from outside.
  void SetInputLevel(uint8_t Pad, bool High) { pads_.at(Pad).InputHigh = High; }
  // Firmware side, as earlier boot phases programmed it: dword 0 of the pad.
  void SetConfig(uint8_t Pad, uint32_t Dw0) { pads_.at(Pad).Dw0 = Dw0; }
  // Dword 0 as a read returns it.
  uint32_t Config(uint8_t Pad) const { return Dword0(pads_.at(Pad)); }

  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  struct Pad {
    uint32_t Dw0 = 0;
    uint32_t Dw1 = 0;
    bool InputHigh = false;
  };
  static uint32_t Dword0(const Pad& P);
  // The stored dword that holds the byte at Offset, or nullptr outside the pad area.
  uint32_t* Stored(uint64_t Offset);
  uint32_t ReadDword(uint64_t Offset);

  std::vector<Pad> pads_;
};

}  // namespace sim
