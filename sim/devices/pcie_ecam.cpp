/*
 * Routes each access in the configuration window to the function attached at its bus, device and
 * function, handing it only the offset within its 4 KiB space. Attach fills or empties a map slot;
 * Read and Write both go through Claim, which finds that slot.
 */
#include "sim/devices/pcie_ecam.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void PcieEcam::Attach(uint8_t Bus, uint8_t Device, uint8_t Function, BusDevice* Config) {
  if (Device > 31 || Function > 7) {
    std::fprintf(stderr, "sim::PcieEcam: no function %u:%u.%u\n", Bus, Device, Function);
    std::abort();
  }
  // The key is the function's index in the window: 0:13.0 gives (0xE0068000 - kBase) / 0x1000 =
  // 0x68.
  const uint64_t key = (ConfigAddress(Bus, Device, Function, 0) - kBase) / kFunctionSize;
  if (Config == nullptr) {
    functions_.erase(key);
  } else {
    functions_[key] = Config;
  }
}

BusDevice* PcieEcam::Claim(uint64_t Offset, uint8_t Width) const {
  // An access ending past 0xFFF, such as 4 bytes at 0xFFE, reaches no function.
  if (Offset % kFunctionSize + Width > kFunctionSize) return nullptr;
  auto it = functions_.find(Offset / kFunctionSize);
  return it == functions_.end() ? nullptr : it->second;
}

uint64_t PcieEcam::Read(uint64_t Offset, uint8_t Width) {
  BusDevice* function = Claim(Offset, Width);
  return function != nullptr ? function->Read(Offset % kFunctionSize, Width) : ~uint64_t{0};
}

void PcieEcam::Write(uint64_t Offset, uint8_t Width, uint64_t Value) {
  if (BusDevice* function = Claim(Offset, Width)) function->Write(Offset % kFunctionSize, Width, Value);
}

}  // namespace sim
