// EFI_LOAD_FILE2_PROTOCOL (UEFI 2.10 section 13.2) and the vendor media node that names a file a
// handle serves, as the Linux initrd media device path uses it.
#pragma once

#include "uefi/device_path.h"
#include "uefi/uefi_types.h"

inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
// The vendor GUID of the device path under which Linux's EFI stub looks for its initrd.
inline constexpr EFI_GUID LINUX_EFI_INITRD_MEDIA_GUID = {0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                               UINTN* BufferSize, VOID* Buffer);
};

#pragma pack(push, 1)
// A vendor media node (UEFI 2.10 section 10.3.5.3) with no data after its GUID, then the end node.
struct VENDOR_MEDIA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(VENDOR_MEDIA_DEVICE_PATH) == 24);
