// Firmware volumes, firmware files, their sections and dependency expressions (PI 1.8 volume 3:
// sections 3.1 to 3.2 and 2.2 of volume 2 for the DXE dependency grammar). Byte-exact records.
#pragma once

#include "uefi/uefi_types.h"

#pragma pack(push, 1)

// Firmware volume header (PI 1.8 volume 3 section 3.2.1), followed by its block map, which ends
// with an entry of zeros.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;  // EFI_FVB_ATTRIBUTES_2
  UINT16 HeaderLength;
  UINT16 Checksum;  // the header's 16-bit words sum to 0
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // EFI_FV_BLOCK_MAP_ENTRY BlockMap[] follows
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// EFI_FVB_ATTRIBUTES_2 bits.
inline constexpr UINT32 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr UINT32 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr UINT32 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr UINT32 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr UINT32 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr UINT32 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr UINT32 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr UINT32 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr UINT32 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr UINT32 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr UINT32 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr UINT32 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr UINT32 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
inline constexpr UINT32 EFI_FVB2_ALIGNMENT = 0x001F0000;  // log2 of the volume's alignment, bits 16-20
inline constexpr UINT32 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

// The file systems a volume may hold.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// Firmware file header (PI 1.8 volume 3 section 2.2.3). Files start 8-byte aligned in the volume.
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;  // IntegrityCheck.Checksum.Header
  UINT8 FileChecksum;    // IntegrityCheck.Checksum.File
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];  // header included; 0xFFFFFF with FFS_ATTRIB_LARGE_FILE: see ExtendedSize
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Header;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

// File types.
inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// File attributes.
inline constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr UINT8 FFS_ATTRIB_FIXED = 0x04;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;  // bits 3-5: 1, 16, 128, 512, 1K, 4K, 32K, 64K
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;

// The file checksum of a file without FFS_ATTRIB_CHECKSUM.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// File states, as written with erase polarity 0; a volume with EFI_FVB2_ERASE_POLARITY stores
// them inverted.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// Section header (PI 1.8 volume 3 section 2.2.4). Sections start 4-byte aligned in their file.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // header included; 0xFFFFFF: see ExtendedSize
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

struct EFI_COMMON_SECTION_HEADER2 {
  EFI_COMMON_SECTION_HEADER Header;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

// Section types.
inline constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
inline constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr UINT8 EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_PIC = 0x11;
inline constexpr UINT8 EFI_SECTION_TE = 0x12;
inline constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr UINT8 EFI_SECTION_VERSION = 0x14;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr UINT8 EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr UINT8 EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
inline constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr UINT8 EFI_SECTION_MM_DEPEX = 0x1C;

// A VERSION section's data: a build number, then a NUL-terminated UCS-2 string.
// A USER_INTERFACE section's data: a NUL-terminated UCS-2 string.

// Dependency expression opcodes (PI 1.8 volume 2 section 10.8). PUSH, BEFORE and AFTER are
// followed by a 16-byte GUID.
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;

#pragma pack(pop)

// Architectural protocols a DXE driver that uses variables waits for (PI 1.8 volume 2 chapter 12).
inline constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = {0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
