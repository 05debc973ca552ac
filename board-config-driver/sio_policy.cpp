#include "board-config-driver/sio_policy.h"

#include "board-config-driver/text_format.h"
#include "tcg2-driver/lib/mem.h"

namespace {

constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kSioVariableGuid = {0x560BF58A, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31}};
constexpr UINTN kSetupSize = 1771;
constexpr UINTN kSetupSioFollowsHwId = 1727;
constexpr UINTN kSioVariableSize = 3;
constexpr UINTN kSioVariableNameChars = 40;

// The description table, located once; NULL while the protocol or its table is missing, so that
// a later call tries again.
const UINT8* SioTable() {
  if (BoardState.SioTable == nullptr) {
    SUPER_IO_INFO_PROTOCOL* info = nullptr;
    if (!EFI_ERROR(BoardState.BootServices->LocateProtocol(&SUPER_IO_INFO_PROTOCOL_GUID, nullptr,
                                                           reinterpret_cast<VOID**>(&info))) &&
        info != nullptr) {
      BoardState.SioTable = info->DescriptionTable;
    }
  }
  return BoardState.SioTable;
}

}  // namespace

BOOLEAN EFIAPI SyncSioWithHardwareId(UINT8* VarkaSetup, UINT8*, BOOLEAN* SetupChanged, BOOLEAN*) {
  // Zero-filled, so that a Setup too short to hold the byte reads it as 0.
  UINT8 setup[kSetupSize] = {};
  UINTN size = sizeof(setup);
  const EFI_STATUS status = GetBoardVariable(u"Setup", &kSetupGuid, nullptr, &size, setup);
  if (EFI_ERROR(status) || !*SetupChanged || setup[kSetupSioFollowsHwId] != 1) return FALSE;
  ApplySioPolicy(VarkaSetup[1]);
  return TRUE;
}

VOID ApplySioPolicy(UINT8 HardwareId) {
  if (HardwareId <= 2) {
    for (UINT8 device = 2; device <= 8; ++device) SetSioDeviceVariable(device, 1);
  } else if (HardwareId == 3) {
    for (UINT8 device = 3; device <= 8; ++device) SetSioDeviceVariable(device, 0);
  }
}

VOID SetSioDeviceVariable(UINT8 LogicalDevice, UINT8 Value) {
  const UINT8* table = SioTable();
  if (table == nullptr) return;
  // Every chip pairs with the entry list of the chip record; the chip index names the variable.
  for (UINT32 chip = 0; chip < ReadUnaligned32(table + SIO_TABLE_CHIP_COUNT); ++chip) {
    for (UINT32 entry = 0; entry < ReadUnaligned32(table + SIO_TABLE_ENTRY_COUNT); ++entry) {
      const UINT8* record = table + SIO_TABLE_ENTRIES + SIO_ENTRY_SIZE * entry;
      if (ReadUnaligned32(record + SIO_ENTRY_KIND) != SIO_KIND_SWITCHABLE ||
          record[SIO_ENTRY_LOGICAL_DEVICE] != LogicalDevice) {
        continue;
      }
      CHAR16 name[kSioVariableNameChars] = {};
      FormatTextUnbounded(name, u"NV_SIO%X_LD%X", UINTN{chip}, UINTN{entry});
      // A variable longer than the buffer fails the read and is left alone, as is one that
      // cannot be read at all; the write's result is not examined.
      UINT8 data[kSioVariableSize] = {};
      UINT32 attributes = 0;
      UINTN size = sizeof(data);
      if (EFI_ERROR(GetBoardVariable(name, &kSioVariableGuid, &attributes, &size, data))) continue;
      data[0] = Value;
      SetBoardVariable(name, &kSioVariableGuid, attributes, size, data);
    }
  }
}
