// Image entry point of the board configuration driver. All of the driver's work happens here,
// once per boot: it reads the hardware identifier, runs the hooks, writes back the board
// variables they changed and resets the board when a change demands it.
#pragma once

#include "board-config-driver/board_state.h"

// The steps run after the identifier is read, in order; NULL-terminated.
extern constinit const BOARD_CONFIG_HOOK BoardConfigHooks[];

// Returns the status of a failed read or write of a board variable, else that of the latest
// variable-service call; does not return when the board is reset.
extern "C" EFI_STATUS EFIAPI BoardConfigDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
