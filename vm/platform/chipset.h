// The q35 chipset as the firmware needs it: PCI configuration through ports 0xCF8/0xCFC, the
// ICH9 power-management I/O base (PM timer at port 0x408), the reset-control register at port
// 0xCF9, and QEMU's exit device at port 0xF4 that ends the run with a status.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset);
void PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 Value);
void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT8 Value);

// PMBASE 0x400 with ACPI decoding on: the PM timer then counts at port 0x408.
void EnablePmTimer();
// A hard reset through port 0xCF9 (QEMU resets the machine and its TPM). Does not return.
[[noreturn]] void ResetPlatform();
// Ends QEMU with exit status (Code << 1) | 1. Does not return.
[[noreturn]] void ExitVm(UINT8 Code);

}  // namespace vm
