/*
 * Defines the driver's shared static state and wraps the runtime variable services so that each
 * call's status stays in LastVariableStatus.
 */
#include "board-config-driver/board_state.h"

constinit BOARD_CONFIG_STATE BoardState;

EFI_STATUS GetBoardVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  // RuntimeServices must already be set by the entry point.
  BoardState.LastVariableStatus = BoardState.RuntimeServices->GetVariable(Name, Guid, Attributes, DataSize, Data);
  return BoardState.LastVariableStatus;
}

EFI_STATUS SetBoardVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                            const VOID* Data) {
  BoardState.LastVariableStatus = BoardState.RuntimeServices->SetVariable(Name, Guid, Attributes, DataSize, Data);
  return BoardState.LastVariableStatus;
}
