// ACPI system description tables (ACPI 6.5 chapter 5.2): the root pointer, the common table
// header, the extended root table, the FADT and FACS, the MADT, and the TPM2 table of the TCG ACPI
// Specification. Byte-exact, packed, little-endian.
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
inline constexpr UINT32 EFI_ACPI_MADT_SIGNATURE = AcpiSignature('A', 'P', 'I', 'C');
inline constexpr UINT32 EFI_ACPI_TPM2_SIGNATURE = AcpiSignature('T', 'P', 'M', '2');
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
static_assert(offsetof(EFI_ACPI_GENERIC_ADDRESS, AccessSize) == 3);
static_assert(offsetof(EFI_ACPI_GENERIC_ADDRESS, Address) == 4);
inline constexpr UINT8 EFI_ACPI_ADDRESS_SPACE_SYSTEM_IO = 1;
// AccessSize: 1 byte, 2 word, 3 dword, 4 qword accesses (0: not given).
inline constexpr UINT8 EFI_ACPI_ACCESS_BYTE = 1;
inline constexpr UINT8 EFI_ACPI_ACCESS_WORD = 2;
inline constexpr UINT8 EFI_ACPI_ACCESS_DWORD = 3;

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
static_assert(offsetof(EFI_ACPI_FADT, FirmwareCtrl) == 36);
static_assert(offsetof(EFI_ACPI_FADT, Dsdt) == 40);
static_assert(offsetof(EFI_ACPI_FADT, PreferredPmProfile) == 45);
static_assert(offsetof(EFI_ACPI_FADT, SciInt) == 46);
static_assert(offsetof(EFI_ACPI_FADT, SmiCmd) == 48);
static_assert(offsetof(EFI_ACPI_FADT, Pm1aEvtBlk) == 56);
static_assert(offsetof(EFI_ACPI_FADT, Pm1aCntBlk) == 64);
static_assert(offsetof(EFI_ACPI_FADT, PmTmrBlk) == 76);
static_assert(offsetof(EFI_ACPI_FADT, Gpe0Blk) == 80);
static_assert(offsetof(EFI_ACPI_FADT, Pm1EvtLen) == 88);
static_assert(offsetof(EFI_ACPI_FADT, PmTmrLen) == 91);
static_assert(offsetof(EFI_ACPI_FADT, Gpe0BlkLen) == 92);
static_assert(offsetof(EFI_ACPI_FADT, PLvl2Lat) == 96);
static_assert(offsetof(EFI_ACPI_FADT, Century) == 108);
static_assert(offsetof(EFI_ACPI_FADT, IaPcBootArch) == 109);
static_assert(offsetof(EFI_ACPI_FADT, Flags) == 112);
static_assert(offsetof(EFI_ACPI_FADT, ResetReg) == 116);
static_assert(offsetof(EFI_ACPI_FADT, ResetValue) == 128);
static_assert(offsetof(EFI_ACPI_FADT, MinorVersion) == 131);
static_assert(offsetof(EFI_ACPI_FADT, XFirmwareCtrl) == 132);
static_assert(offsetof(EFI_ACPI_FADT, XDsdt) == 140);
static_assert(offsetof(EFI_ACPI_FADT, XPm1aEvtBlk) == 148);
static_assert(offsetof(EFI_ACPI_FADT, XPm1aCntBlk) == 172);
static_assert(offsetof(EFI_ACPI_FADT, XPmTmrBlk) == 208);
static_assert(offsetof(EFI_ACPI_FADT, XGpe0Blk) == 220);
static_assert(offsetof(EFI_ACPI_FADT, SleepControlReg) == 244);
static_assert(offsetof(EFI_ACPI_FADT, HypervisorVendorIdentity) == 268);
inline constexpr UINT32 EFI_ACPI_FADT_V1_LENGTH = offsetof(EFI_ACPI_FADT, ResetReg);
static_assert(EFI_ACPI_FADT_V1_LENGTH == 116);

// FADT fixed feature flags (section 5.2.9).
inline constexpr UINT32 EFI_ACPI_FADT_WBINVD = 1u << 0;
inline constexpr UINT32 EFI_ACPI_FADT_PROC_C1 = 1u << 2;
inline constexpr UINT32 EFI_ACPI_FADT_PWR_BUTTON = 1u << 4;  // set: no fixed power button
inline constexpr UINT32 EFI_ACPI_FADT_SLP_BUTTON = 1u << 5;  // set: no fixed sleep button
inline constexpr UINT32 EFI_ACPI_FADT_RTC_S4 = 1u << 7;
inline constexpr UINT32 EFI_ACPI_FADT_TMR_VAL_EXT = 1u << 8;  // set: the PM timer has 32 bits
inline constexpr UINT32 EFI_ACPI_FADT_RESET_REG_SUP = 1u << 10;
// IA-PC boot architecture flags (section 5.2.9.3).
inline constexpr UINT16 EFI_ACPI_IA_PC_LEGACY_DEVICES = 1u << 0;
inline constexpr UINT16 EFI_ACPI_IA_PC_8042 = 1u << 1;

// Firmware ACPI control structure (section 5.2.10), version 2: 64 bytes on a 64-byte boundary,
// no checksum. The FADT's X_FIRMWARE_CTRL points at it.
struct EFI_ACPI_FACS {
  UINT32 Signature;  // "FACS"
  UINT32 Length;     // 64
  UINT32 HardwareSignature;
  UINT32 FirmwareWakingVector;
  UINT32 GlobalLock;
  UINT32 Flags;
  UINT64 XFirmwareWakingVector;
  UINT8 Version;  // 2
  UINT8 Reserved0[3];
  UINT32 OspmFlags;
  UINT8 Reserved1[24];
};
static_assert(sizeof(EFI_ACPI_FACS) == 64);
static_assert(offsetof(EFI_ACPI_FACS, GlobalLock) == 16);
static_assert(offsetof(EFI_ACPI_FACS, XFirmwareWakingVector) == 24);
static_assert(offsetof(EFI_ACPI_FACS, Version) == 32);
static_assert(offsetof(EFI_ACPI_FACS, OspmFlags) == 36);
inline constexpr UINT8 EFI_ACPI_FACS_VERSION = 2;

// Multiple APIC description table (section 5.2.12): this head, then interrupt controller
// structures, each starting with its type and length bytes.
struct EFI_ACPI_MADT {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT32 LocalApicAddress;
  UINT32 Flags;
};
static_assert(sizeof(EFI_ACPI_MADT) == 44);
static_assert(offsetof(EFI_ACPI_MADT, LocalApicAddress) == 36);
inline constexpr UINT32 EFI_ACPI_MADT_PCAT_COMPAT = 1u << 0;  // dual 8259s present as well

// Processor local APIC (section 5.2.12.2), type 0.
struct EFI_ACPI_MADT_LOCAL_APIC {
  UINT8 Type;
  UINT8 Length;  // 8
  UINT8 AcpiProcessorUid;
  UINT8 ApicId;
  UINT32 Flags;
};
static_assert(sizeof(EFI_ACPI_MADT_LOCAL_APIC) == 8);
static_assert(offsetof(EFI_ACPI_MADT_LOCAL_APIC, Flags) == 4);
inline constexpr UINT8 EFI_ACPI_MADT_TYPE_LOCAL_APIC = 0;
inline constexpr UINT32 EFI_ACPI_MADT_LOCAL_APIC_ENABLED = 1u << 0;

// I/O APIC (section 5.2.12.3), type 1.
struct EFI_ACPI_MADT_IO_APIC {
  UINT8 Type;
  UINT8 Length;  // 12
  UINT8 IoApicId;
  UINT8 Reserved;
  UINT32 IoApicAddress;
  UINT32 GlobalSystemInterruptBase;
};
static_assert(sizeof(EFI_ACPI_MADT_IO_APIC) == 12);
static_assert(offsetof(EFI_ACPI_MADT_IO_APIC, IoApicAddress) == 4);
static_assert(offsetof(EFI_ACPI_MADT_IO_APIC, GlobalSystemInterruptBase) == 8);
inline constexpr UINT8 EFI_ACPI_MADT_TYPE_IO_APIC = 1;

// Interrupt source override (section 5.2.12.5), type 2: where an ISA interrupt arrives as a
// global system interrupt, with its polarity (bits 1:0) and trigger mode (bits 3:2).
struct EFI_ACPI_MADT_INTERRUPT_SOURCE_OVERRIDE {
  UINT8 Type;
  UINT8 Length;  // 10
  UINT8 Bus;     // 0: ISA
  UINT8 Source;
  UINT32 GlobalSystemInterrupt;
  UINT16 Flags;
};
static_assert(sizeof(EFI_ACPI_MADT_INTERRUPT_SOURCE_OVERRIDE) == 10);
static_assert(offsetof(EFI_ACPI_MADT_INTERRUPT_SOURCE_OVERRIDE, GlobalSystemInterrupt) == 4);
static_assert(offsetof(EFI_ACPI_MADT_INTERRUPT_SOURCE_OVERRIDE, Flags) == 8);
inline constexpr UINT8 EFI_ACPI_MADT_TYPE_INTERRUPT_SOURCE_OVERRIDE = 2;
inline constexpr UINT16 EFI_ACPI_MPS_INTI_ACTIVE_HIGH = 0x1;
inline constexpr UINT16 EFI_ACPI_MPS_INTI_LEVEL_TRIGGERED = 0xC;

// Local APIC NMI (section 5.2.12.7), type 4: which LINT input of which processors (0xFF: all)
// carries the NMI.
struct EFI_ACPI_MADT_LOCAL_APIC_NMI {
  UINT8 Type;
  UINT8 Length;  // 6
  UINT8 AcpiProcessorUid;
  UINT16 Flags;
  UINT8 LocalApicLint;
};
static_assert(sizeof(EFI_ACPI_MADT_LOCAL_APIC_NMI) == 6);
static_assert(offsetof(EFI_ACPI_MADT_LOCAL_APIC_NMI, Flags) == 3);
static_assert(offsetof(EFI_ACPI_MADT_LOCAL_APIC_NMI, LocalApicLint) == 5);
inline constexpr UINT8 EFI_ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4;

// The TPM 2.0 table (TCG ACPI Specification), revision 4, with the 12 bytes of start-method
// parameters and the log area fields (76 bytes). A log area of length 0 at address 0 says the
// event log is not published here.
struct EFI_TPM2_ACPI_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT16 PlatformClass;  // 0 client, 1 server
  UINT16 Reserved;
  UINT64 ControlAreaAddress;  // the CRB control area; 0 for the FIFO interface
  UINT32 StartMethod;
  UINT8 StartMethodParameters[12];
  UINT32 Laml;  // log area minimum length
  UINT64 Lasa;  // log area start address
};
static_assert(sizeof(EFI_TPM2_ACPI_TABLE) == 76);
static_assert(offsetof(EFI_TPM2_ACPI_TABLE, PlatformClass) == 36);
static_assert(offsetof(EFI_TPM2_ACPI_TABLE, ControlAreaAddress) == 40);
static_assert(offsetof(EFI_TPM2_ACPI_TABLE, StartMethod) == 48);
static_assert(offsetof(EFI_TPM2_ACPI_TABLE, StartMethodParameters) == 52);
static_assert(offsetof(EFI_TPM2_ACPI_TABLE, Laml) == 64);
static_assert(offsetof(EFI_TPM2_ACPI_TABLE, Lasa) == 68);
inline constexpr UINT8 EFI_TPM2_ACPI_TABLE_REVISION = 4;
inline constexpr UINT16 EFI_TPM2_PLATFORM_CLASS_CLIENT = 0;
inline constexpr UINT32 EFI_TPM2_START_METHOD_TIS = 6;  // FIFO interface, memory mapped
inline constexpr UINT32 EFI_TPM2_START_METHOD_CRB = 7;  // command response buffer

#pragma pack(pop)
