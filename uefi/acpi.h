// ACPI system description tables (ACPI 6.5 chapter 5.2): the root pointer, the common table
// header, the extended root table and the FADT. Byte-exact, packed, little-endian.
#pragma once

#include "uefi/uefi_types.h"

// The 8-bit sum of Length bytes; a table, or a root pointer's checksummed part, is valid when it
// sums to 0 (ACPI 6.5 sections 5.2.5.3 and 5.2.6).
inline UINT8 AcpiByteSum(const VOID* Data, UINTN Length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < Length; ++i) sum = static_cast<UINT8>(sum + static_cast<const UINT8*>(Data)[i]);
  return sum;
}

#pragma pack(push, 1)

// A table signature as it sits in memory: four ASCII characters, the first in the lowest byte.
constexpr UINT32 AcpiSignature(char a, char b, char c, char d) {
  return static_cast<UINT32>(static_cast<UINT8>(a)) | (static_cast<UINT32>(static_cast<UINT8>(b)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(c)) << 16) | (static_cast<UINT32>(static_cast<UINT8>(d)) << 24);
}

inline constexpr UINT32 EFI_ACPI_FADT_SIGNATURE = AcpiSignature('F', 'A', 'C', 'P');
inline constexpr UINT32 EFI_ACPI_DSDT_SIGNATURE = AcpiSignature('D', 'S', 'D', 'T');
inline constexpr UINT32 EFI_ACPI_SSDT_SIGNATURE = AcpiSignature('S', 'S', 'D', 'T');
inline constexpr UINT32 EFI_ACPI_FACS_SIGNATURE = AcpiSignature('F', 'A', 'C', 'S');
inline constexpr UINT32 EFI_ACPI_RSDT_SIGNATURE = AcpiSignature('R', 'S', 'D', 'T');
inline constexpr UINT32 EFI_ACPI_XSDT_SIGNATURE = AcpiSignature('X', 'S', 'D', 'T');
static_assert(EFI_ACPI_FADT_SIGNATURE == 0x50434146);
static_assert(EFI_ACPI_DSDT_SIGNATURE == 0x54445344);

// "RSD PTR ", the signature of the root system description pointer.
inline constexpr UINT64 EFI_ACPI_RSDP_SIGNATURE = 0x2052545020445352ULL;

// Root system description pointer, revision 2 (ACPI 2.0 and later; section 5.2.5.3). Checksum
// covers the first 20 bytes, ExtendedChecksum all Length bytes.
struct EFI_ACPI_RSDP {
  UINT64 Signature;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;  // 2
  UINT32 RsdtAddress;
  UINT32 Length;  // 36
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
};
static_assert(sizeof(EFI_ACPI_RSDP) == 36);
static_assert(offsetof(EFI_ACPI_RSDP, RsdtAddress) == 16);
static_assert(offsetof(EFI_ACPI_RSDP, Length) == 20);
static_assert(offsetof(EFI_ACPI_RSDP, XsdtAddress) == 24);
static_assert(offsetof(EFI_ACPI_RSDP, ExtendedChecksum) == 32);
inline constexpr UINT8 EFI_ACPI_RSDP_REVISION = 2;
inline constexpr UINT32 EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH = 20;

// Header common to every system description table (section 5.2.6). All Length bytes of a table,
// this header included, sum to zero modulo 256.
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length) == 4);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Revision) == 8);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);

// The XSDT is this header followed by (Length - 36) / 8 64-bit table addresses (the RSDT: 32-bit
// ones), unaligned; the DSDT and the SSDTs are this header followed by AML byte code.

// Generic address structure (section 5.2.3.2).
struct EFI_ACPI_GENERIC_ADDRESS {
  UINT8 AddressSpaceId;
  UINT8 RegisterBitWidth;
  UINT8 RegisterBitOffset;
  UINT8 AccessSize;
  UINT64 Address;
};
static_assert(sizeof(EFI_ACPI_GENERIC_ADDRESS) == 12);

// Fixed ACPI description table (section 5.2.9), in its ACPI 6.5 layout (FADT major version 6,
// minor 5; 276 bytes). An ACPI 1.0b FADT ends after Flags (116 bytes) and has no 64-bit fields;
// the header's Length tells how much of the layout a table carries.
struct EFI_ACPI_FADT {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT32 FirmwareCtrl;
  UINT32 Dsdt;
  UINT8 Reserved0;
  UINT8 PreferredPmProfile;
  UINT16 SciInt;
  UINT32 SmiCmd;
  UINT8 AcpiEnable;
  UINT8 AcpiDisable;
  UINT8 S4BiosReq;
  UINT8 PstateCnt;
  UINT32 Pm1aEvtBlk;
  UINT32 Pm1bEvtBlk;
  UINT32 Pm1aCntBlk;
  UINT32 Pm1bCntBlk;
  UINT32 Pm2CntBlk;
  UINT32 PmTmrBlk;
  UINT32 Gpe0Blk;
  UINT32 Gpe1Blk;
  UINT8 Pm1EvtLen;
  UINT8 Pm1CntLen;
  UINT8 Pm2CntLen;
  UINT8 PmTmrLen;
  UINT8 Gpe0BlkLen;
  UINT8 Gpe1BlkLen;
  UINT8 Gpe1Base;
  UINT8 CstCnt;
  UINT16 PLvl2Lat;
  UINT16 PLvl3Lat;
  UINT16 FlushSize;
  UINT16 FlushStride;
  UINT8 DutyOffset;
  UINT8 DutyWidth;
  UINT8 DayAlrm;
  UINT8 MonAlrm;
  UINT8 Century;
  UINT16 IaPcBootArch;
  UINT8 Reserved1;
  UINT32 Flags;
  EFI_ACPI_GENERIC_ADDRESS ResetReg;
  UINT8 ResetValue;
  UINT16 ArmBootArch;
  UINT8 MinorVersion;
  UINT64 XFirmwareCtrl;
  UINT64 XDsdt;
  EFI_ACPI_GENERIC_ADDRESS XPm1aEvtBlk;
  EFI_ACPI_GENERIC_ADDRESS XPm1bEvtBlk;
  EFI_ACPI_GENERIC_ADDRESS XPm1aCntBlk;
  EFI_ACPI_GENERIC_ADDRESS XPm1bCntBlk;
  EFI_ACPI_GENERIC_ADDRESS XPm2CntBlk;
  EFI_ACPI_GENERIC_ADDRESS XPmTmrBlk;
  EFI_ACPI_GENERIC_ADDRESS XGpe0Blk;
  EFI_ACPI_GENERIC_ADDRESS XGpe1Blk;
  EFI_ACPI_GENERIC_ADDRESS SleepControlReg;
  EFI_ACPI_GENERIC_ADDRESS SleepStatusReg;
  UINT64 HypervisorVendorIdentity;
};
static_assert(sizeof(EFI_ACPI_FADT) == 276);
static_assert(offsetof(EFI_ACPI_FADT, Dsdt) == 40);
static_assert(offsetof(EFI_ACPI_FADT, PmTmrBlk) == 76);
static_assert(offsetof(EFI_ACPI_FADT, PmTmrLen) == 91);
static_assert(offsetof(EFI_ACPI_FADT, IaPcBootArch) == 109);
static_assert(offsetof(EFI_ACPI_FADT, Flags) == 112);
static_assert(offsetof(EFI_ACPI_FADT, ResetReg) == 116);
static_assert(offsetof(EFI_ACPI_FADT, MinorVersion) == 131);
static_assert(offsetof(EFI_ACPI_FADT, XFirmwareCtrl) == 132);
static_assert(offsetof(EFI_ACPI_FADT, XDsdt) == 140);
static_assert(offsetof(EFI_ACPI_FADT, XPmTmrBlk) == 208);
static_assert(offsetof(EFI_ACPI_FADT, HypervisorVendorIdentity) == 268);
inline constexpr UINT32 EFI_ACPI_FADT_V1_LENGTH = offsetof(EFI_ACPI_FADT, ResetReg);
static_assert(EFI_ACPI_FADT_V1_LENGTH == 116);

#pragma pack(pop)
