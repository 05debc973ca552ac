// EFI_BLOCK_IO_PROTOCOL (UEFI 2.10 section 13.9) and the RAM disk device path node (section
// 10.3.5.9).
#pragma once

#include "uefi/device_path.h"
#include "uefi/uefi_types.h"

inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;

using EFI_LBA = UINT64;

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;                // revision 2 and later
  UINT32 LogicalBlocksPerPhysicalBlock;    // revision 2 and later
  UINT32 OptimalTransferLengthGranularity; // revision 3
};

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* FlushBlocks)(EFI_BLOCK_IO_PROTOCOL* This);
};

inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;
// The disk type of a RAM disk that holds a raw disk image.
inline constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};

#pragma pack(push, 1)
struct RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 StartingAddress[8];  // little-endian, unaligned
  UINT8 EndingAddress[8];    // the disk's last byte
  EFI_GUID DiskType;
  UINT16 DiskInstance;
};
#pragma pack(pop)
static_assert(sizeof(RAM_DISK_DEVICE_PATH) == 38);
