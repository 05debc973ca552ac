// The fixed physical ranges where the platform's chipset decodes memory-mapped registers. While
// an image runs they are reserved in the simulator's address space with no access at all, so
// every register access of the image faults and can be carried out on the simulated bus.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

struct HardwareWindow {
  const char* Name;
  uint64_t Base;
  uint64_t Size;
};

// The TPM's register window (localities 0 to 4), the PCI Express configuration window and the
// sideband bridge's window.
std::span<const HardwareWindow> HardwareWindows();

// True when [Address, Address + Width) lies inside one of the windows.
bool InHardwareWindow(uint64_t Address, uint64_t Width);

// Holds the reservation of every window: inaccessible mappings at exactly their addresses.
class HardwareWindowReservation {
 public:
  // Aborts when a window cannot be had at its address (something else of the process is there).
  HardwareWindowReservation();
  ~HardwareWindowReservation();
  HardwareWindowReservation(const HardwareWindowReservation&) = delete;
  HardwareWindowReservation& operator=(const HardwareWindowReservation&) = delete;
};

}  // namespace sim
