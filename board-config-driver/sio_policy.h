// Super I/O logical devices that follow the hardware identifier: when the identifier has changed
// and the platform setup asks for it, the logical-device variables NV_SIO<chip>_LD<entry> of the
// platform's Super I/O support are switched on or off.
#pragma once

#include "board-config-driver/board_state.h"

// The platform's description of its Super I/O chips. Only the table pointer at offset 24 is
// relied on; the fields before it belong to the platform's Super I/O support.
struct SUPER_IO_INFO_PROTOCOL {
  UINT8 Reserved[24];
  const UINT8* DescriptionTable;
};
static_assert(offsetof(SUPER_IO_INFO_PROTOCOL, DescriptionTable) == 24);

inline constexpr EFI_GUID SUPER_IO_INFO_PROTOCOL_GUID = {
    0x4FC0733F, 0x6FD2, 0x491B, {0xA8, 0x90, 0x53, 0x74, 0x52, 0x1B, 0xF4, 0x8F}};

// Fields of the description table (byte offsets): the chip count, the entry count of the chip
// record, and its 32-byte logical-device entries with their kind and logical-device number.
inline constexpr UINTN SIO_TABLE_CHIP_COUNT = 24;
inline constexpr UINTN SIO_TABLE_ENTRY_COUNT = 164;
inline constexpr UINTN SIO_TABLE_ENTRIES = 168;
inline constexpr UINTN SIO_ENTRY_SIZE = 32;
inline constexpr UINTN SIO_ENTRY_KIND = 0;            // UINT32
inline constexpr UINTN SIO_ENTRY_LOGICAL_DEVICE = 5;  // UINT8
inline constexpr UINT32 SIO_KIND_SWITCHABLE = 6;

// The hook of BoardConfigHooks: when VarkaSetup was changed and byte 1727 of the platform's
// Setup variable is 1, applies the Super I/O policy for the identifier in VarkaSetup byte 1 and
// returns TRUE (reset needed); otherwise changes nothing and returns FALSE.
BOOLEAN EFIAPI SyncSioWithHardwareId(UINT8* VarkaSetup, UINT8* VarkaHwId, BOOLEAN* SetupChanged,
                                     BOOLEAN* HardwareIdChanged);

// Identifiers 0 to 2 enable logical devices 2 to 8; identifier 3 disables 3 to 8.
VOID ApplySioPolicy(UINT8 HardwareId);

// Sets byte 0 of the variable of every switchable entry for LogicalDevice to Value, on every
// chip, for the variables that exist and are at most 3 bytes long.
VOID SetSioDeviceVariable(UINT8 LogicalDevice, UINT8 Value);
