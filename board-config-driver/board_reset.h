// Hard reset of the board through the chipset's reset-control register.
#pragma once

#include "uefi/uefi_types.h"

inline constexpr UINT16 POST_CODE_PORT = 0x80;
inline constexpr UINT8 POST_CODE_BOARD_RESET = 0xDD;
inline constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
inline constexpr UINT8 RESET_CONTROL_HARD_RESET = 0x06;  // SYS_RST | RST_CPU

// Shows the reset's POST code on port 0x80, then requests a system reset together with a CPU
// reset at port 0xCF9, and waits for it; never returns.
[[noreturn]] VOID ResetBoard();
