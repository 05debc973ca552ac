#include "board-config-driver/entry.h"

#include "board-config-driver/board_reset.h"
#include "board-config-driver/hardware_id.h"
#include "board-config-driver/sio_policy.h"
#include "tcg2-driver/lib/mem.h"

constinit const BOARD_CONFIG_HOOK BoardConfigHooks[] = {SyncSioWithHardwareId, nullptr};

namespace {

constexpr EFI_GUID kBoardVariableGuid = {0x9ADE22C1, 0x477F, 0x41CC, {0x91, 0x83, 0x72, 0xD6, 0x6F, 0xA3, 0xEE, 0xCC}};
constexpr UINTN kVarkaSetupSize = 7;
constexpr UINTN kVarkaSetupIdentifier = 1;  // the byte that keeps a copy of the hardware identifier
constexpr UINTN kVarkaHwIdSize = 3;
constexpr UINT32 kCreatedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

}  // namespace

extern "C" EFI_STATUS EFIAPI BoardConfigDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BoardState.ImageHandle = ImageHandle;
  BoardState.SystemTable = SystemTable;
  BoardState.BootServices = SystemTable->BootServices;
  BoardState.RuntimeServices = SystemTable->RuntimeServices;

  // Zero-filled, so that bytes a short variable does not cover read as 0.
  UINT8 varka_setup[kVarkaSetupSize] = {};
  UINT32 setup_attributes = 0;
  UINTN setup_size = sizeof(varka_setup);
  EFI_STATUS status = GetBoardVariable(u"VarkaSetup", &kBoardVariableGuid, &setup_attributes, &setup_size, varka_setup);
  if (EFI_ERROR(status)) return status;

  UINT8* hw_id = nullptr;
  status = BoardState.BootServices->AllocatePool(EfiBootServicesData, kVarkaHwIdSize, reinterpret_cast<VOID**>(&hw_id));
  if (EFI_ERROR(status)) return status;
  ZeroMem(hw_id, kVarkaHwIdSize);
  UINT32 hw_id_attributes = 0;
  UINTN hw_id_size = kVarkaHwIdSize;
  status = GetBoardVariable(u"VarkaHwId", &kBoardVariableGuid, &hw_id_attributes, &hw_id_size, hw_id);
  const bool create_hw_id = status == EFI_NOT_FOUND;
  if (create_hw_id) {
    hw_id_attributes = kCreatedAttributes;
    hw_id_size = kVarkaHwIdSize;
  } else if (EFI_ERROR(status)) {
    // Present but unreadable (too long, or a service error): nothing in the buffer came from the
    // variable, and a reset would only repeat on every boot.
    BoardState.BootServices->FreePool(hw_id);
    return status;
  }

  BOOLEAN setup_changed = FALSE;
  BOOLEAN hw_id_changed = FALSE;
  bool reset = ReadHardwareId(varka_setup, hw_id, &setup_changed, &hw_id_changed) != FALSE;
  for (const BOARD_CONFIG_HOOK* hook = BoardConfigHooks; *hook != nullptr; ++hook) {
    if ((*hook)(varka_setup, hw_id, &setup_changed, &hw_id_changed) != FALSE) reset = true;
  }

  // Written back with the attributes and size the reads returned; a failed write ends the work
  // with its status, before any reset. A VarkaSetup too short for byte 1 grows to hold it: kept
  // at its size, the copy of the identifier would be lost at every write, and the Super I/O hook
  // would reset the board again at every boot.
  status = EFI_SUCCESS;
  if (setup_changed != FALSE) {
    if (setup_size <= kVarkaSetupIdentifier) setup_size = kVarkaSetupIdentifier + 1;
    status = SetBoardVariable(u"VarkaSetup", &kBoardVariableGuid, setup_attributes, setup_size, varka_setup);
  }
  if (!EFI_ERROR(status) && (hw_id_changed != FALSE || create_hw_id)) {
    status = SetBoardVariable(u"VarkaHwId", &kBoardVariableGuid, hw_id_attributes, hw_id_size, hw_id);
  }
  BoardState.BootServices->FreePool(hw_id);
  if (EFI_ERROR(status)) return status;

  if (reset) ResetBoard();
  return BoardState.LastVariableStatus;
}
