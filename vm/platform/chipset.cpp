/*
 * Drives the platform chipset through I/O ports. PCI configuration registers are reached by first
 * selecting an address at 0xCF8 and then moving data through 0xCFC. The PM timer is switched on by
 * programming the LPC bridge. Reset and VM exit write one port each and then spin forever.
 */
#include "vm/platform/chipset.h"

#include "hwio/hwio.h"

namespace vm {

namespace {
constexpr UINT16 PCI_CONFIG_ADDRESS = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA = 0xCFC;
constexpr UINT8 LPC_DEVICE = 0x1F;     // ICH9 LPC bridge, 0:1f.0
constexpr UINT8 LPC_PMBASE = 0x40;
constexpr UINT8 LPC_ACPI_CNTL = 0x44;  // bit 7: ACPI decoding enabled
constexpr UINT32 PM_BASE = 0x400;
constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
constexpr UINT16 EXIT_PORT = 0xF4;

void SelectConfig(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset) {
  // Bit 31 enables the configuration cycle. The low two offset bits are cleared so the address
  // names a 32-bit register. For example, bus 0, device 0x1F, function 0 and offset 0x44 give
  // 0x8000F844.
  IoWrite32(PCI_CONFIG_ADDRESS, 0x80000000u | (UINT32{Bus} << 16) | (UINT32{Device} << 11) | (UINT32{Function} << 8) |
                                    (Offset & 0xFCu));
}
}  // namespace

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset) {
  SelectConfig(Bus, Device, Function, Offset);
  return IoRead32(PCI_CONFIG_DATA);
}

void PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 Value) {
  SelectConfig(Bus, Device, Function, Offset);
  IoWrite32(PCI_CONFIG_DATA, Value);
}

void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT8 Value) {
  SelectConfig(Bus, Device, Function, Offset);
  // The data port is four bytes wide, so a byte write adds the offset's low two bits to pick its
  // lane. Offset 0x45 would write port 0xCFD.
  IoWrite8(static_cast<UINT16>(PCI_CONFIG_DATA + (Offset & 3)), Value);
}

void EnablePmTimer() {
  // The value written is 0x401.
  PciWrite32(0, LPC_DEVICE, 0, LPC_PMBASE, PM_BASE | 1);  // bit 0: I/O space indicator
  PciWrite8(0, LPC_DEVICE, 0, LPC_ACPI_CNTL, 0x80);
}

void ResetPlatform() {
  IoWrite8(RESET_CONTROL_PORT, 0x06);  // full reset, CPU reset
  // Spins until the reset takes effect, so the function never returns.
  for (;;) CpuPause();
}

void ExitVm(UINT8 Code) {
  IoWrite8(EXIT_PORT, Code);
  for (;;) CpuPause();
}

}  // namespace vm
