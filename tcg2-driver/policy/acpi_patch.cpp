#include "tcg2-driver/policy/acpi_patch.h"

#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/lookups.h"
#include "tcg2-driver/lib/mem.h"
#include "tcg2-driver/tpm/interface_id.h"
#include "uefi/acpi_sdt.h"

namespace {

constexpr UINT32 AML_START = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
constexpr UINT32 AML_NAME_SEG_SIZE = 4;

struct TCM_DEVICE_ID {
  UINT16 Vendor;
  UINT16 Device;
};
constexpr TCM_DEVICE_ID TCM_DEVICES[] = {{0x19F5, 0x0001}, {0x1B4E, 0x0001}, {0x1B4E, 0x0201}};

// Runs from the ACPI 2.0 table group: the whole pass again, with the event that ran it.
VOID EFIAPI NotifyAcpiTablesInstalled(EFI_EVENT Event, VOID* Context) { PatchAcpiObjects(Event, Context); }

// Takes the DSDT addresses a FADT offers for the versions the SDT protocol reports it with. A
// field beyond the table's stated length is not there: a short table offers nothing from it.
VOID TakeDsdtAddresses(const EFI_ACPI_DESCRIPTION_HEADER* Fadt, EFI_ACPI_TABLE_VERSION Version) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(Fadt);
  const UINT32 length = Fadt->Length;
  if (Version == EFI_ACPI_TABLE_VERSION_1_0B && length >= offsetof(EFI_ACPI_FADT, Dsdt) + sizeof(UINT32)) {
    DriverState.CachedDsdt = ReadUnaligned32(bytes + offsetof(EFI_ACPI_FADT, Dsdt));
  }
  if ((Version & DSDT_MASK_64BIT) != 0 && length >= offsetof(EFI_ACPI_FADT, XDsdt) + sizeof(UINT64)) {
    DriverState.CachedXDsdt = ReadUnaligned64(bytes + offsetof(EFI_ACPI_FADT, XDsdt));
  }
}

// All Length bytes of a system description table sum to zero (ACPI 6.5 section 5.2.6).
VOID UpdateTableChecksum(EFI_ACPI_DESCRIPTION_HEADER* Table) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(Table);
  Table->Checksum = 0;
  UINT8 sum = 0;
  for (UINT32 i = 0; i < Table->Length; ++i) sum = static_cast<UINT8>(sum + bytes[i]);
  Table->Checksum = static_cast<UINT8>(0 - sum);
}

// Overwrites the constant whose opcode or prefix sits at Offset, keeping its encoding.
EFI_STATUS WriteNameConstant(EFI_ACPI_DESCRIPTION_HEADER* Table, UINT32 Offset, UINT64 Value) {
  UINT8* bytes = reinterpret_cast<UINT8*>(Table);
  const UINT32 length = Table->Length;
  if (Offset >= length) return EFI_INVALID_PARAMETER;
  UINT32 width = 0;
  switch (bytes[Offset]) {
    case AML_ZERO_OP:
    case AML_ONE_OP:
      if (Value > 1) return EFI_INVALID_PARAMETER;
      bytes[Offset] = static_cast<UINT8>(Value);
      UpdateTableChecksum(Table);
      return EFI_SUCCESS;
    case AML_BYTE_PREFIX:
      width = 1;
      break;
    case AML_WORD_PREFIX:
      width = 2;
      break;
    case AML_DWORD_PREFIX:
      width = 4;
      break;
    case AML_QWORD_PREFIX:
      width = 8;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // A constant cut off by the end of the table is not patched: nothing past it is written.
  if (width > length - Offset - 1) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < width; ++i) bytes[Offset + 1 + i] = static_cast<UINT8>(Value >> (8 * i));
  UpdateTableChecksum(Table);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PatchAcpiObjects(EFI_EVENT Event, VOID*) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = FindDsdt(&address, DSDT_MASK_PATCH);
  if (status == EFI_NOT_AVAILABLE_YET) {
    // The event that ran this pass stays armed for the next signal; a second one would only
    // run the same pass twice.
    if (Event != nullptr) return status;
    return DriverState.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyAcpiTablesInstalled, nullptr,
                                                   &EFI_ACPI_20_TABLE_GUID, &DriverState.AcpiTableEvent);
  }
  if (EFI_ERROR(status)) return status;
  auto* dsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(static_cast<UINTN>(address));

  // TCMF keeps the declared value unless the device is a TCM.
  if (IsTcmDevice()) {
    status = SetAmlNameValue(dsdt, "TCMF", 1);
    if (EFI_ERROR(status)) return status;
  }
  status = SetAmlNameValue(dsdt, "TTDP", DetectTpmFromHob() ? 1 : 0);
  if (EFI_ERROR(status)) return status;
  // A TTPF that cannot be patched does not keep PPIV from being patched.
  SetAmlNameValue(dsdt, "TTPF", TpmCrbActive() ? 0 : 1);

  // A Setup variable that cannot be read, or that ends before the byte, gives the default.
  UINT8 setup[SETUP_VARIABLE_SIZE];
  UINTN size = sizeof(setup);
  UINT32 attributes = 0;
  UINT64 ppiVersion = DEFAULT_PPI_VERSION;
  if (!EFI_ERROR(DriverState.RuntimeServices->GetVariable(SETUP_VARIABLE, &SETUP_VARIABLE_GUID, &attributes, &size,
                                                          setup)) &&
      size > SETUP_PPI_VERSION_OFFSET) {
    ppiVersion = setup[SETUP_PPI_VERSION_OFFSET];
  }
  status = SetAmlNameValue(dsdt, "PPIV", ppiVersion);

  if (Event != nullptr) return DriverState.BootServices->CloseEvent(Event);
  return status;
}

EFI_STATUS FindDsdt(EFI_PHYSICAL_ADDRESS* Address, UINT32 Mask) {
  EFI_STATUS status = EFI_NOT_FOUND;
  if (DriverState.CachedDsdt == 0 || DriverState.CachedXDsdt == 0) {
    VOID* interface = nullptr;
    if (EFI_ERROR(DriverState.BootServices->LocateProtocol(&EFI_ACPI_SDT_PROTOCOL_GUID, nullptr, &interface)) ||
        interface == nullptr) {
      return EFI_NOT_AVAILABLE_YET;
    }
    // The root pointer is not walked: its presence only shows that the tables are published.
    VOID* rootPointer = nullptr;
    if (EFI_ERROR(FindConfigurationTable(&EFI_ACPI_20_TABLE_GUID, &rootPointer)) || rootPointer == nullptr) {
      return EFI_NOT_AVAILABLE_YET;
    }
    auto* sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(interface);
    for (UINTN index = 0; DriverState.CachedDsdt == 0 || DriverState.CachedXDsdt == 0; ++index) {
      EFI_ACPI_SDT_HEADER* table = nullptr;
      EFI_ACPI_TABLE_VERSION version = 0;
      UINTN tableKey = 0;
      status = sdt->GetAcpiTable(index, &table, &version, &tableKey);
      if (EFI_ERROR(status)) break;
      if (table->Signature == EFI_ACPI_FADT_SIGNATURE) TakeDsdtAddresses(table, version);
    }
  }

  if (DriverState.CachedXDsdt != 0 && (Mask & (DSDT_MASK_64BIT | DSDT_MASK_ANY)) != 0) {
    *Address = DriverState.CachedXDsdt;
    return EFI_SUCCESS;
  }
  if (DriverState.CachedDsdt != 0 && (Mask & (DSDT_MASK_32BIT | DSDT_MASK_ANY)) != 0) {
    *Address = DriverState.CachedDsdt;
    return EFI_SUCCESS;
  }
  // No admitted address: a search that ended with both found is no success for this mask.
  return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
}

EFI_STATUS SetAmlNameValue(EFI_ACPI_DESCRIPTION_HEADER* Table, const CHAR8* Name, UINT64 Value) {
  if (Table->Signature != EFI_ACPI_DSDT_SIGNATURE) return EFI_INVALID_PARAMETER;

  UINT8 key[AML_NAME_SEG_SIZE] = {'_', '_', '_', '_'};
  for (UINT32 i = 0; i < AML_NAME_SEG_SIZE && Name[i] != '\0'; ++i) key[i] = static_cast<UINT8>(Name[i]);

  // Only AML bytes count, from the end of the header to the table's stated length: the name,
  // its prefix, NameOp and the constant must all lie there.
  const UINT8* bytes = reinterpret_cast<const UINT8*>(Table);
  const UINT32 length = Table->Length;
  if (length < AML_START + AML_NAME_SEG_SIZE) return EFI_NOT_FOUND;
  UINT32 position = AML_START;
  while (position <= length - AML_NAME_SEG_SIZE) {
    if (CompareMem(bytes + position, key, AML_NAME_SEG_SIZE) != 0) {
      ++position;
      continue;
    }
    UINT32 start = position;
    if (start > AML_START && (bytes[start - 1] == AML_ROOT_PREFIX || bytes[start - 1] == AML_PARENT_PREFIX)) --start;
    if (start > AML_START && bytes[start - 1] == AML_NAME_OP) {
      return WriteNameConstant(Table, position + AML_NAME_SEG_SIZE, Value);
    }
    // A use of the name, not its declaration: go on after it.
    position += AML_NAME_SEG_SIZE;
  }
  return EFI_NOT_FOUND;
}

BOOLEAN IsTcmDevice() {
  for (const TCM_DEVICE_ID& id : TCM_DEVICES) {
    if (TpmVendorId() != id.Vendor) continue;
    if (TpmDeviceId() == id.Device) return TRUE;
  }
  return FALSE;
}
