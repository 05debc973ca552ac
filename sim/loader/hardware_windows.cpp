/*
 * Lists the three fixed hardware windows and answers whether an access falls inside one of them.
 * HardwareWindowReservation maps every window inaccessible at exactly its address when
 * constructed, calling Fatal if any address cannot be had, and unmaps all of them when destroyed.
 * No window is left half-reserved: a mapping placed anywhere else is undone before Fatal is
 * called.
 */
#include "sim/loader/hardware_windows.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "sim/firmware/fatal.h"

namespace sim {

namespace {

constexpr HardwareWindow kWindows[] = {
    {"TPM register window", 0xFED40000, 0x5000},
    {"PCI Express configuration window", 0xE0000000, 0x10000000},
    // Where the platform's set-up places the sideband bridge's 16 MiB window.
    {"sideband window", 0xFD000000, 0x1000000},
};

}  // namespace

std::span<const HardwareWindow> HardwareWindows() { return kWindows; }

bool InHardwareWindow(uint64_t Address, uint64_t Width) {
  for (const HardwareWindow& w : kWindows) {
    // The order of the tests avoids unsigned wrap. For the TPM window, 0xFED44FFC with width 4 has
    // offset 0x4FFC, which is at most 0x5000 - 4, so it is inside; with width 8 it is outside.
    if (Address >= w.Base && Width <= w.Size && Address - w.Base <= w.Size - Width) return true;
  }
  return false;
}

HardwareWindowReservation::HardwareWindowReservation() {
  for (const HardwareWindow& w : kWindows) {
    void* want = reinterpret_cast<void*>(w.Base);
    // MAP_NORESERVE because the pages are never touched. MAP_FIXED_NOREPLACE fails instead of
    // replacing whatever already lies there.
    void* got = mmap(want, w.Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) continue;
    // errno is saved before munmap can change it.
    const int error = errno;
    // Kernels before 4.17 take the flag as a hint and may map elsewhere.
    if (got != MAP_FAILED) munmap(got, w.Size);
    Fatal("cannot reserve the %s at 0x%llx (0x%llx bytes): %s", w.Name, static_cast<unsigned long long>(w.Base),
          static_cast<unsigned long long>(w.Size), got == MAP_FAILED ? std::strerror(error) : "mapped elsewhere");
  }
}

HardwareWindowReservation::~HardwareWindowReservation() {
  for (const HardwareWindow& w : kWindows) munmap(reinterpret_cast<void*>(w.Base), w.Size);
}

}  // namespace sim
