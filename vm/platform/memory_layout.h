// Where the firmware keeps what in the VM's RAM (identity-mapped; RAM starts at 0). The reset
// block in boot/reset.S and the linker script use the same addresses.
#pragma once

#include "uefi/uefi_types.h"

namespace vm {

inline constexpr UINT64 LOW_MEMORY_BASE = 0x1000;       // RAM below the legacy hole, unused by the firmware
inline constexpr UINT64 LEGACY_HOLE_BASE = 0xA0000;     // VGA and BIOS windows, not RAM
inline constexpr UINT64 FIRMWARE_BASE = 0x100000;       // the payload copied from the ROM
inline constexpr UINT64 FIRMWARE_END = 0x300000;
// Kept across platform resets (QEMU keeps RAM across a reset): the variable store and the
// boot counter. QEMU starts with zeroed RAM, so the first boot finds no valid store here.
inline constexpr UINT64 PERSISTENT_BASE = 0x300000;
inline constexpr UINT64 PERSISTENT_END = 0x400000;
// The page tables (24 KiB) and the stack, which grows down from STACK_TOP. Not below 1 MiB: an OS
// loader keeps its real-mode parts there and, once boot services are gone, may place them in
// boot-services memory while the processor still runs on these tables and this stack (GRUB's
// Linux loader does); above the firmware nothing a loader places lands on them.
inline constexpr UINT64 PAGE_TABLES_BASE = 0x400000;
inline constexpr UINT64 STACK_BASE = 0x408000;
inline constexpr UINT64 STACK_TOP = 0x480000;
// From here to the top of RAM: pages and pool of the DXE core.
inline constexpr UINT64 FREE_MEMORY_BASE = 0x480000;
// The firmware ROM at the top of the 4 GiB space; it starts with the drivers' firmware volume.
inline constexpr UINT64 ROM_BASE = 0xFFFC0000;
inline constexpr UINT64 ROM_SIZE = 0x40000;
inline constexpr UINT64 VOLUME_BASE = ROM_BASE;
inline constexpr UINT64 VOLUME_SIZE = 0x20000;

}  // namespace vm
