// Static data of the board configuration driver and what its modules share: the firmware tables
// the entry point keeps, the Super I/O description once located, the shape of the steps the
// entry point runs, and the variable-service calls, which remember the status of the latest call
// (the entry point returns it when it has nothing else to report).
#pragma once

#include "uefi/system_table.h"

// A step of the entry point after the hardware identifier has been read. It gets the VarkaSetup
// and VarkaHwId buffers and the setup-changed and identifier-changed flags; it may change the
// buffers and set (never clear) the flags, and returns TRUE when the board must be reset.
using BOARD_CONFIG_HOOK = BOOLEAN(EFIAPI*)(UINT8* VarkaSetup, UINT8* VarkaHwId, BOOLEAN* SetupChanged,
                                           BOOLEAN* HardwareIdChanged);

struct BOARD_CONFIG_STATE {
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
  // The Super I/O description table, located on first use.
  const UINT8* SioTable = nullptr;
  // Result of the latest GetVariable or SetVariable call.
  EFI_STATUS LastVariableStatus = EFI_SUCCESS;
};

extern constinit BOARD_CONFIG_STATE BoardState;

// The runtime variable services, noting their result in LastVariableStatus.
EFI_STATUS GetBoardVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS SetBoardVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                            const VOID* Data);
