// The board's hardware identifier: two GPIO pads of the SoC, read through the SoC's sideband
// bridge (PCI 0:13.0), whose configuration space lies in the PCI Express window at 0xE0000000.
#pragma once

#include "board-config-driver/board_state.h"

// The sideband bridge's configuration space and the registers used here.
inline constexpr UINT64 SIDEBAND_BRIDGE_CONFIG = 0xE0000000 + (13 << 15);  // bus 0, device 13, function 0
inline constexpr UINT16 SIDEBAND_VENDOR_ID = 0x00;                         // 16-bit; all ones while hidden
inline constexpr UINT16 SIDEBAND_COMMAND = 0x04;                           // 16-bit
inline constexpr UINT16 SIDEBAND_COMMAND_MEMORY_ENABLE = 0x0002;
inline constexpr UINT16 SIDEBAND_WINDOW_BASE = 0x10;  // 32-bit
inline constexpr UINT32 SIDEBAND_WINDOW_BASE_MASK = 0xFF000000;
inline constexpr UINT16 SIDEBAND_MESSAGE_ADDRESS = 0xD0;           // 32-bit: port 31..24, register 15..0
inline constexpr UINT16 SIDEBAND_MESSAGE_DATA = 0xD4;              // 32-bit
inline constexpr UINT16 SIDEBAND_MESSAGE_CONTROL = 0xD8;           // 16-bit
inline constexpr UINT16 SIDEBAND_MESSAGE_ROUTING = 0xDA;           // 16-bit
inline constexpr UINT16 SIDEBAND_MESSAGE_EXTENDED_ADDRESS = 0xDC;  // 32-bit
inline constexpr UINT16 SIDEBAND_HIDE_CONTROL = 0xE1;              // 8-bit: 1 hides, 0 shows
inline constexpr UINT16 SIDEBAND_MESSAGE_ROUTING_VALUE = 0xF000;
inline constexpr UINT16 SIDEBAND_MESSAGE_REGISTER_READ = 0x0601;  // read opcode, start

// Pad configuration dword 0: bits 9..8 select the buffers, bit 1 is the input level and bit 0
// the output level.
inline constexpr UINT32 PAD_CONFIG_BASE = 0x500;
inline constexpr UINT32 PAD_CONFIG_STRIDE = 8;
inline constexpr UINT32 PAD_NOT_PRESENT = 0xFFFFFFFF;
inline constexpr UINT32 HARDWARE_ID_GROUP = 0;
inline constexpr UINT8 HARDWARE_ID_LOW_PAD = 3;
inline constexpr UINT8 HARDWARE_ID_HIGH_PAD = 4;

// Reads the identifier (pad 3 of group 0 in bit 0, pad 4 in bit 1) into VarkaHwId byte 0 and
// copies it to VarkaSetup byte 1, setting the flag of each buffer it changes. Returns TRUE when
// the identifier differed from VarkaHwId byte 0 (the board must be reset).
BOOLEAN EFIAPI ReadHardwareId(UINT8* VarkaSetup, UINT8* VarkaHwId, BOOLEAN* SetupChanged, BOOLEAN* HardwareIdChanged);

// Configuration dword 0 of a pad, or all ones for a group or pad that does not exist.
UINT32 ReadPadConfig(UINT32 Group, UINT8 Pad);

// A 32-bit register of a sideband port: through the bridge's memory window when it is set up
// and the offset is dword-aligned, else through the message registers. A hidden bridge is shown
// for the access and hidden again.
UINT32 ReadSidebandRegister(UINT8 Port, UINT16 Offset);
