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
constexpr UINT32 PM_TIMER_BLOCK = 0x408;
constexpr UINT8 FADT_REVISION = 6;
constexpr UINT8 FADT_MINOR_VERSION = 5;
constexpr UINT8 XSDT_REVISION = 1;
constexpr UINT8 ADDRESS_SPACE_SYSTEM_IO = 1;
constexpr UINT8 ACCESS_SIZE_DWORD = 3;

constexpr EFI_ACPI_TABLE_VERSION FADT_VERSIONS =
    EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0 | EFI_ACPI_TABLE_VERSION_5_0;
constexpr EFI_ACPI_TABLE_VERSION DSDT_VERSIONS = EFI_ACPI_TABLE_VERSION_1_0B | FADT_VERSIONS;

constexpr UINTN Align16(UINTN Size) { return (Size + 15) & ~UINTN{15}; }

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
constinit LISTED_TABLE Listed[2] = {};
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

}  // namespace

EFI_STATUS InstallAcpiTables(EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  constexpr UINTN xsdtSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER) + sizeof(UINT64);
  constexpr UINTN xsdtAt = Align16(sizeof(EFI_ACPI_RSDP));
  constexpr UINTN fadtAt = xsdtAt + Align16(xsdtSize);
  constexpr UINTN dsdtAt = fadtAt + Align16(sizeof(EFI_ACPI_FADT));
  const UINTN total = dsdtAt + DSDT_AML_SIZE;

  EFI_PHYSICAL_ADDRESS base = BELOW_4_GIB;
  EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES(total), &base);
  if (EFI_ERROR(status)) return status;
  auto* memory = reinterpret_cast<UINT8*>(static_cast<UINTN>(base));
  ZeroMem(memory, total);

  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(memory + dsdtAt);
  CopyMem(dsdt, DSDT_AML, DSDT_AML_SIZE);

  auto* fadt = reinterpret_cast<EFI_ACPI_FADT*>(memory + fadtAt);
  FillHeader(&fadt->Header, EFI_ACPI_FADT_SIGNATURE, sizeof(EFI_ACPI_FADT), FADT_REVISION);
  fadt->Dsdt = static_cast<UINT32>(base + dsdtAt);
  fadt->XDsdt = base + dsdtAt;
  // The PM timer; Flags leave TMR_VAL_EXT clear, as the counter has 24 bits.
  fadt->PmTmrBlk = PM_TIMER_BLOCK;
  fadt->PmTmrLen = 4;
  fadt->XPmTmrBlk = {ADDRESS_SPACE_SYSTEM_IO, 32, 0, ACCESS_SIZE_DWORD, PM_TIMER_BLOCK};
  fadt->MinorVersion = FADT_MINOR_VERSION;
  SetChecksum(&fadt->Header);

  auto* xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(memory + xsdtAt);
  FillHeader(xsdt, EFI_ACPI_XSDT_SIGNATURE, xsdtSize, XSDT_REVISION);
  WriteUnaligned64(xsdt + 1, base + fadtAt);
  SetChecksum(xsdt);

  auto* rsdp = reinterpret_cast<EFI_ACPI_RSDP*>(memory);
  rsdp->Signature = EFI_ACPI_RSDP_SIGNATURE;
  CopyMem(rsdp->OemId, OEM_ID, sizeof(OEM_ID));
  rsdp->Revision = EFI_ACPI_RSDP_REVISION;
  rsdp->Length = sizeof(EFI_ACPI_RSDP);
  rsdp->XsdtAddress = base + xsdtAt;
  rsdp->Checksum = static_cast<UINT8>(0 - AcpiByteSum(rsdp, EFI_ACPI_RSDP_V1_CHECKSUM_LENGTH));
  rsdp->ExtendedChecksum = static_cast<UINT8>(0 - AcpiByteSum(rsdp, sizeof(EFI_ACPI_RSDP)));

  Listed[0] = {&fadt->Header, FADT_VERSIONS};
  Listed[1] = {dsdt, DSDT_VERSIONS};
  ListedCount = 2;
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
