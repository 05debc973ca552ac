// PCI Express enhanced configuration access (PCI Express Base 5.0 section 7.2.2): the
// configuration spaces of every bus, device and function, 4 KiB each, in one memory window at
// 0xE0000000. Offset bits 27..20 select the bus, 19..15 the device, 14..12 the function and
// 11..0 the register. A function nobody attached reads all ones and drops writes, as when no
// device answers on a real bus; so does an access that runs past the end of its function.
#pragma once

#include <cstdint>
#include <map>

#include "sim/devices/bus.h"

namespace sim {

class PcieEcam : public BusDevice {
 public:
  static constexpr uint64_t kBase = 0xE0000000;
  static constexpr uint64_t kSize = uint64_t{256} << 20;  // buses 0 to 255
  static constexpr uint64_t kFunctionSize = 0x1000;

  // Where a function's register lies in the physical address space.
  static constexpr uint64_t ConfigAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register) {
    return kBase + ((uint64_t{Bus} << 20) | (uint64_t{Device} << 15) | (uint64_t{Function} << 12) | Register);
  }

  // Config answers the function's configuration space and sees offsets within it (0 to 0xFFF);
  // nullptr empties the slot again. A device above 31 or a function above 7 aborts (a fault of
  // whoever builds the platform).
  void Attach(uint8_t Bus, uint8_t Device, uint8_t Function, BusDevice* Config);

  uint64_t Read(uint64_t Offset, uint8_t Width) override;
  void Write(uint64_t Offset, uint8_t Width, uint64_t Value) override;

 private:
  BusDevice* Claim(uint64_t Offset, uint8_t Width) const;

  std::map<uint64_t, BusDevice*> functions_;  // keyed by offset / kFunctionSize
};

}  // namespace sim
