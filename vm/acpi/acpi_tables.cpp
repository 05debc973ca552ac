#include "vm/acpi/acpi_tables.h"

#include "tcg2-driver/lib/mem.h"
#include "uefi/acpi.h"
#include "uefi/acpi_sdt.h"
#include "vm/acpi/dsdt_aml.h"

namespace vm {

namespace {

constexpr UINT8 OEM_ID[6] = {'V', 'M', 'F', 'W', ' ', ' '};
constexpr UINT64 OEM_TABLE_ID = 0x2020204D56353351ULL;  // "Q35VM   "
constexpr UINT32 CREATOR_ID = AcpiSignature('V', 'M', 'F', 'W');
constexpr UINT32 BELOW_4_GIB = 0xFFFFFFFF;
constexpr UINT8 FADT_REVISION = 6;
constexpr UINT8 FADT_MINOR_VERSION = 5;
constexpr UINT8 XSDT_REVISION = 1;
constexpr UINT8 MADT_REVISION = 5;

// q35's ICH9 power management block, at the PMBASE the chipset code programs (0x400).
constexpr UINT16 SCI_INTERRUPT = 9;
constexpr UINT32 PM1A_EVENT_BLOCK = 0x400;
constexpr UINT32 PM1A_CONTROL_BLOCK = 0x404;
constexpr UINT32 PM_TIMER_BLOCK = 0x408;
constexpr UINT32 GPE0_BLOCK = 0x420;
constexpr UINT8 PM1_EVENT_LENGTH = 4;
constexpr UINT8 PM1_CONTROL_LENGTH = 2;
constexpr UINT8 PM_TIMER_LENGTH = 4;
constexpr UINT8 GPE0_LENGTH = 16;
constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
constexpr UINT8 RESET_FULL = 0x06;  // full reset with CPU reset, as the firmware itself resets
// Latencies above 100 and 1000 us tell the OS that C2 and C3 are not supported.
constexpr UINT16 C2_DISABLED = 101;
constexpr UINT16 C3_DISABLED = 1001;

constexpr UINT32 LOCAL_APIC_ADDRESS = 0xFEE00000;
constexpr UINT32 IO_APIC_ADDRESS = 0xFEC00000;
constexpr UINT64 CRB_CONTROL_AREA = 0xFED40040;  // locality 0's control area in the TPM window

constexpr EFI_ACPI_TABLE_VERSION FADT_VERSIONS =
    EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0 | EFI_ACPI_TABLE_VERSION_5_0;
constexpr EFI_ACPI_TABLE_VERSION DSDT_VERSIONS = EFI_ACPI_TABLE_VERSION_1_0B | FADT_VERSIONS;

constexpr UINTN Align16(UINTN Size) { return (Size + 15) & ~UINTN{15}; }

#pragma pack(push, 1)
// The MADT of q35 with its one processor: the local APIC, the I/O APIC taking GSIs 0 to 23, the
// timer's ISA IRQ 0 arriving on GSI 2 and the SCI on GSI 9 level-triggered and active high (as
// the ICH9 drives it), and NMI on LINT1 of every processor.
struct Q35_MADT {
  EFI_ACPI_MADT Head;
  EFI_ACPI_MADT_LOCAL_APIC Processor;
  EFI_ACPI_MADT_IO_APIC IoApic;
  EFI_ACPI_MADT_INTERRUPT_SOURCE_OVERRIDE Overrides[2];
  EFI_ACPI_MADT_LOCAL_APIC_NMI Nmi;
};
#pragma pack(pop)
static_assert(sizeof(Q35_MADT) == 90);

EFI_ACPI_GENERIC_ADDRESS IoPort(UINT32 Port, UINT8 Length, UINT8 AccessSize) {
  return {EFI_ACPI_ADDRESS_SPACE_SYSTEM_IO, static_cast<UINT8>(Length * 8), 0, AccessSize, Port};
}

void SetChecksum(EFI_ACPI_DESCRIPTION_HEADER* Table) {
  Table->Checksum = 0;
  Table->Checksum = static_cast<UINT8>(0 - AcpiByteSum(Table, Table->Length));
}

void FillHeader(EFI_ACPI_DESCRIPTION_HEADER* Header, UINT32 Signature, UINT32 Length, UINT8 Revision) {
  Header->Signature = Signature;
  Header->Length = Length;
  Header->Revision = Revision;
  CopyMem(Header->OemId, OEM_ID, sizeof(OEM_ID));
  Header->OemTableId = OEM_TABLE_ID;
  Header->OemRevision = 1;
  Header->CreatorId = CREATOR_ID;
  Header->CreatorRevision = 1;
}

// What GetAcpiTable lists, in order.
struct LISTED_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER* Table;
  EFI_ACPI_TABLE_VERSION Version;
};
constinit LISTED_TABLE Listed[4] = {};
constinit UINTN ListedCount = 0;

EFI_STATUS EFIAPI GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                               UINTN* TableKey) {
  if (Table == nullptr || Version == nullptr || TableKey == nullptr) return EFI_INVALID_PARAMETER;
  if (Index >= ListedCount) return EFI_NOT_FOUND;
  *Table = Listed[Index].Table;
  *Version = Listed[Index].Version;
  *TableKey = Index + 1;
  return EFI_SUCCESS;
}

// The AML namespace operations and notifications are not offered.
EFI_STATUS EFIAPI RegisterNotify(BOOLEAN, EFI_ACPI_NOTIFICATION_FN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Open(VOID*, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OpenSdt(UINTN, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Close(EFI_ACPI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetChild(EFI_ACPI_HANDLE, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetOption(EFI_ACPI_HANDLE, UINTN, EFI_ACPI_DATA_TYPE*, const VOID**, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetOption(EFI_ACPI_HANDLE, UINTN, const VOID*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FindPath(EFI_ACPI_HANDLE, VOID*, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }

constinit EFI_ACPI_SDT_PROTOCOL SdtProtocol = {
    DSDT_VERSIONS, GetAcpiTable, RegisterNotify, Open, OpenSdt, Close, GetChild, GetOption, SetOption, FindPath,
};

void FillFadt(EFI_ACPI_FADT* Fadt, EFI_PHYSICAL_ADDRESS Facs, EFI_PHYSICAL_ADDRESS Dsdt) {
  FillHeader(&Fadt->Header, EFI_ACPI_FADT_SIGNATURE, sizeof(EFI_ACPI_FADT), FADT_REVISION);
  // ACPI 6.5 section 5.2.9: with X_FIRMWARE_CTRL set, FIRMWARE_CTRL must be zero (an OS that
  // reads both otherwise maps the FACS twice).
  Fadt->FirmwareCtrl = 0;
  Fadt->Dsdt = static_cast<UINT32>(Dsdt);
  // No SMM: ACPI mode is always on, so there is no SMI command and no enable/disable values.
  Fadt->SciInt = SCI_INTERRUPT;
  Fadt->Pm1aEvtBlk = PM1A_EVENT_BLOCK;
  Fadt->Pm1aCntBlk = PM1A_CONTROL_BLOCK;
  Fadt->PmTmrBlk = PM_TIMER_BLOCK;
  Fadt->Gpe0Blk = GPE0_BLOCK;
  Fadt->Pm1EvtLen = PM1_EVENT_LENGTH;
  Fadt->Pm1CntLen = PM1_CONTROL_LENGTH;
  Fadt->PmTmrLen = PM_TIMER_LENGTH;
  Fadt->Gpe0BlkLen = GPE0_LENGTH;
  Fadt->PLvl2Lat = C2_DISABLED;
  Fadt->PLvl3Lat = C3_DISABLED;
  Fadt->IaPcBootArch = EFI_ACPI_IA_PC_LEGACY_DEVICES | EFI_ACPI_IA_PC_8042;
  // TMR_VAL_EXT stays clear: the PM timer has 24 bits. The power button is the fixed one; there
  // is no sleep button.
  Fadt->Flags = EFI_ACPI_FADT_WBINVD | EFI_ACPI_FADT_PROC_C1 | EFI_ACPI_FADT_SLP_BUTTON | EFI_ACPI_FADT_RTC_S4 |
                EFI_ACPI_FADT_RESET_REG_SUP;
  Fadt->ResetReg = IoPort(RESET_CONTROL_PORT, 1, EFI_ACPI_ACCESS_BYTE);
  Fadt->ResetValue = RESET_FULL;
  Fadt->MinorVersion = FADT_MINOR_VERSION;
  Fadt->XFirmwareCtrl = Facs;
  Fadt->XDsdt = Dsdt;
  // The PM1 event block is a status and an enable register of 16 bits each.
  Fadt->XPm1aEvtBlk = IoPort(PM1A_EVENT_BLOCK, PM1_EVENT_LENGTH, EFI_ACPI_ACCESS_WORD);
  Fadt->XPm1aCntBlk = IoPort(PM1A_CONTROL_BLOCK, PM1_CONTROL_LENGTH, EFI_ACPI_ACCESS_WORD);
  Fadt->XPmTmrBlk = IoPort(PM_TIMER_BLOCK, PM_TIMER_LENGTH, EFI_ACPI_ACCESS_DWORD);
  Fadt->XGpe0Blk = IoPort(GPE0_BLOCK, GPE0_LENGTH, EFI_ACPI_ACCESS_BYTE);
  SetChecksum(&Fadt->Header);
}

void FillMadt(Q35_MADT* Madt) {
  FillHeader(&Madt->Head.Header, EFI_ACPI_MADT_SIGNATURE, sizeof(Q35_MADT), MADT_REVISION);
  Madt->Head.LocalApicAddress = LOCAL_APIC_ADDRESS;
  Madt->Head.Flags = EFI_ACPI_MADT_PCAT_COMPAT;
  Madt->Processor = {EFI_ACPI_MADT_TYPE_LOCAL_APIC, sizeof(EFI_ACPI_MADT_LOCAL_APIC), 0, 0,
                     EFI_ACPI_MADT_LOCAL_APIC_ENABLED};
  Madt->IoApic = {EFI_ACPI_MADT_TYPE_IO_APIC, sizeof(EFI_ACPI_MADT_IO_APIC), 0, 0, IO_APIC_ADDRESS, 0};
  constexpr UINT8 overrideLength = sizeof(EFI_ACPI_MADT_INTERRUPT_SOURCE_OVERRIDE);
  Madt->Overrides[0] = {EFI_ACPI_MADT_TYPE_INTERRUPT_SOURCE_OVERRIDE, overrideLength, 0, 0, 2, 0};
  Madt->Overrides[1] = {EFI_ACPI_MADT_TYPE_INTERRUPT_SOURCE_OVERRIDE, overrideLength, 0, SCI_INTERRUPT, SCI_INTERRUPT,
                        EFI_ACPI_MPS_INTI_ACTIVE_HIGH | EFI_ACPI_MPS_INTI_LEVEL_TRIGGERED};
  Madt->Nmi = {EFI_ACPI_MADT_TYPE_LOCAL_APIC_NMI, sizeof(EFI_ACPI_MADT_LOCAL_APIC_NMI), 0xFF, 0, 1};
  SetChecksum(&Madt->Head.Header);
}

// The OS finds the TPM's interface here: FIFO registers at the DSDT device's window, or the CRB
// control area of locality 0.
void FillTpm2(EFI_TPM2_ACPI_TABLE* Tpm2, BOOLEAN TpmCrb) {
  FillHeader(&Tpm2->Header, EFI_ACPI_TPM2_SIGNATURE, sizeof(EFI_TPM2_ACPI_TABLE), EFI_TPM2_ACPI_TABLE_REVISION);
  Tpm2->PlatformClass = EFI_TPM2_PLATFORM_CLASS_CLIENT;
  Tpm2->ControlAreaAddress = TpmCrb ? CRB_CONTROL_AREA : 0;
  Tpm2->StartMethod = TpmCrb ? EFI_TPM2_START_METHOD_CRB : EFI_TPM2_START_METHOD_TIS;
  SetChecksum(&Tpm2->Header);
}

}  // namespace

EFI_STATUS InstallAcpiTables(EFI_SYSTEM_TABLE* SystemTable, BOOLEAN TpmCrb) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  constexpr UINTN xsdtEntries = 3;
  constexpr UINTN xsdtSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER) + xsdtEntries * sizeof(UINT64);
  constexpr UINTN xsdtAt = Align16(sizeof(EFI_ACPI_RSDP));
  constexpr UINTN fadtAt = xsdtAt + Align16(xsdtSize);
  constexpr UINTN madtAt = fadtAt + Align16(sizeof(EFI_ACPI_FADT));
  constexpr UINTN tpm2At = madtAt + Align16(sizeof(Q35_MADT));
  constexpr UINTN dsdtAt = tpm2At + Align16(sizeof(EFI_TPM2_ACPI_TABLE));
  const UINTN total = dsdtAt + DSDT_AML_SIZE;

  // The FACS is written by the OS (global lock, waking vector), so it lives in ACPI NVS memory,
  // on its own page and thus 64-byte aligned.
  EFI_PHYSICAL_ADDRESS facsAddress = BELOW_4_GIB;
  EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &facsAddress);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS base = BELOW_4_GIB;
  status = bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES(total), &base);
  if (EFI_ERROR(status)) {
    bs->FreePages(facsAddress, 1);
    return status;
  }
  auto* memory = reinterpret_cast<UINT8*>(static_cast<UINTN>(base));
  ZeroMem(memory, total);

  auto* facs = reinterpret_cast<EFI_ACPI_FACS*>(static_cast<UINTN>(facsAddress));
  ZeroMem(facs, sizeof(EFI_ACPI_FACS));
  facs->Signature = EFI_ACPI_FACS_SIGNATURE;
  facs->Length = sizeof(EFI_ACPI_FACS);
  facs->Version = EFI_ACPI_FACS_VERSION;

  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(memory + dsdtAt);
  CopyMem(dsdt, DSDT_AML, DSDT_AML_SIZE);
  auto* fadt = reinterpret_cast<EFI_ACPI_FADT*>(memory + fadtAt);
  FillFadt(fadt, facsAddress, base + dsdtAt);
  auto* madt = reinterpret_cast<Q35_MADT*>(memory + madtAt);
  FillMadt(madt);
  auto* tpm2 = reinterpret_cast<EFI_TPM2_ACPI_TABLE*>(memory + tpm2At);
  FillTpm2(tpm2, TpmCrb);

  auto* xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(memory + xsdtAt);
  FillHeader(xsdt, EFI_ACPI_XSDT_SIGNATURE, xsdtSize, XSDT_REVISION);
  const UINTN entries[xsdtEntries] = {fadtAt, madtAt, tpm2At};
  for (UINTN i = 0; i < xsdtEntries; ++i) {
    WriteUnaligned64(reinterpret_cast<UINT8*>(xsdt + 1) + i * sizeof(UINT64), base + entries[i]);
  }
  SetChecksum(xsdt);

  auto* rsdp = reinterpret_cast<EFI_ACPI_RSDP*>(memory);
  rsdp->Signature = EFI_ACPI_RSDP_SIGNATURE;
  CopyMem(rsdp->OemId, OEM_ID, sizeof(OEM_ID));
  rsdp->Revision = EFI_ACPI_RSDP_REVISION;
  rsdp->Length = sizeof(EFI_ACPI_RSDP);
  rsdp->XsdtAddress = base + xsdtAt;
  rsdp->Checksum = static_cast<UINT8>(0 - AcpiByteSum(rsdp, EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH));
  rsdp->ExtendedChecksum = static_cast<UINT8>(0 - AcpiByteSum(rsdp, sizeof(EFI_ACPI_RSDP)));

  // The TPM driver takes the FADT and the DSDT from the first two entries.
  Listed[0] = {&fadt->Header, FADT_VERSIONS};
  Listed[1] = {dsdt, DSDT_VERSIONS};
  Listed[2] = {&madt->Head.Header, FADT_VERSIONS};
  Listed[3] = {&tpm2->Header, FADT_VERSIONS};
  ListedCount = 4;
  EFI_HANDLE handle = nullptr;
  status = bs->InstallProtocolInterface(&handle, &EFI_ACPI_SDT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &SdtProtocol);
  if (EFI_ERROR(status)) return status;
  return bs->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, rsdp);
}

// Only the plain forms the VM's DSDT uses: NameOp, the four characters of a root name, then a
// ZeroOp, OneOp, OnesOp or an integer with its size prefix.
BOOLEAN ReadDsdtInteger(const char* Name, UINT64* Value) {
  if (ListedCount < 2) return FALSE;
  const auto* aml = reinterpret_cast<const UINT8*>(Listed[1].Table);
  const UINTN length = Listed[1].Table->Length;
  for (UINTN at = sizeof(EFI_ACPI_DESCRIPTION_HEADER); at + 6 <= length; ++at) {
    if (aml[at] != 0x08 || CompareMem(aml + at + 1, Name, 4) != 0) continue;
    const UINT8 op = aml[at + 5];
    const UINTN sizes[] = {1, 2, 4, 0, 8};  // after 0x0A, 0x0B, 0x0C, -, 0x0E
    if (op == 0x00 || op == 0x01 || op == 0xFF) {
      *Value = op == 0xFF ? ~UINT64{0} : op;
      return TRUE;
    }
    if (op < 0x0A || op > 0x0E || op == 0x0D || at + 6 + sizes[op - 0x0A] > length) return FALSE;
    *Value = 0;
    CopyMem(Value, aml + at + 6, sizes[op - 0x0A]);
    return TRUE;
  }
  return FALSE;
}

BOOLEAN DsdtChecksumValid() { return ListedCount >= 2 && AcpiByteSum(Listed[1].Table, Listed[1].Table->Length) == 0; }

}  // namespace vm
