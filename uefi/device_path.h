// Device path nodes (UEFI 2.10 chapter 10).
#pragma once

#include "uefi/uefi_types.h"

#pragma pack(push, 1)
// A device path is a chain of these node headers. Each next node starts Length bytes after the
// current one, and the chain ends at a node of type END_DEVICE_PATH_TYPE with subtype
// END_ENTIRE_DEVICE_PATH_SUBTYPE.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Kept as two bytes so reading it needs no alignment. The value is Length[0] | Length[1] << 8,
  // so bytes 0x26, 0x00 give 38, the size of a RAM disk node.
  UINT8 Length[2];  // little-endian, the whole node including this header
};
#pragma pack(pop)
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// Ends one instance of a multi-instance path, where END_ENTIRE_DEVICE_PATH_SUBTYPE ends the whole
// path; both share type 0x7F.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
