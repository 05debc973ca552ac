// Patching of the TPM objects in the ACPI DSDT: the platform's ASL declares TCMF, TTDP, TTPF and
// PPIV as named integers whose values only the boot knows, and this driver writes them in place.
#pragma once

#include "tcg2-driver/tpm/tpm_registers.h"
#include "uefi/acpi.h"
#include "uefi/uefi_types.h"

// The platform's setup variable; its byte 32 is the physical-presence interface version.
inline constexpr EFI_GUID SETUP_VARIABLE_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr CHAR16 SETUP_VARIABLE[] = u"Setup";
inline constexpr UINTN SETUP_VARIABLE_SIZE = 1771;
inline constexpr UINTN SETUP_PPI_VERSION_OFFSET = 32;
// PPIV when Setup gives no value.
inline constexpr UINT8 DEFAULT_PPI_VERSION = 1;

// DSDT selection of FindDsdt, in the table-version bits of EFI_ACPI_SDT_PROTOCOL: 0x02 admits
// the address from the FADT's 32-bit DSDT field, 0x1C the one from X_DSDT, 0x01 either.
inline constexpr UINT32 DSDT_MASK_ANY = 0x01;
inline constexpr UINT32 DSDT_MASK_32BIT = 0x02;
inline constexpr UINT32 DSDT_MASK_64BIT = 0x1C;
inline constexpr UINT32 DSDT_MASK_PATCH = DSDT_MASK_32BIT | DSDT_MASK_64BIT;

// AML encodings (ACPI 6.5 section 20.2) that a patchable Name declaration uses.
inline constexpr UINT8 AML_NAME_OP = 0x08;
inline constexpr UINT8 AML_ROOT_PREFIX = 0x5C;    // '\'
inline constexpr UINT8 AML_PARENT_PREFIX = 0x5E;  // '^'
inline constexpr UINT8 AML_ZERO_OP = 0x00;
inline constexpr UINT8 AML_ONE_OP = 0x01;
inline constexpr UINT8 AML_BYTE_PREFIX = 0x0A;
inline constexpr UINT8 AML_WORD_PREFIX = 0x0B;
inline constexpr UINT8 AML_DWORD_PREFIX = 0x0C;
inline constexpr UINT8 AML_QWORD_PREFIX = 0x0E;

// Writes the four objects, or, while the platform's ACPI support is not there yet, arms a
// notification on the EFI_ACPI_20_TABLE_GUID group that runs the whole pass again. A pass that
// completes closes the event that ran it. Start-up calls it with a NULL event.
EFI_STATUS EFIAPI PatchAcpiObjects(EFI_EVENT Event, VOID* Context);

// Address of the DSDT from the FADTs that EFI_ACPI_SDT_PROTOCOL lists, as admitted by Mask (the
// DSDT_MASK_* bits; the 64-bit address wins when both are admitted). EFI_NOT_AVAILABLE_YET while
// the protocol or the ACPI 2.0 root pointer is missing. Both addresses are cached in the driver
// state; once both are known the tables are not searched again.
EFI_STATUS FindDsdt(EFI_PHYSICAL_ADDRESS* Address, UINT32 Mask);

// Overwrites the constant of the first Name declaration of Name (up to four characters, padded
// with '_') in the DSDT and recomputes the table's checksum. EFI_NOT_FOUND without such a
// declaration; EFI_INVALID_PARAMETER when Table is no DSDT, the constant is not an integer of the
// forms Zero, One, byte, word, dword or qword, Value is neither 0 nor 1 for Zero or One, or the
// constant does not lie wholly inside the table's stated length.
EFI_STATUS SetAmlNameValue(EFI_ACPI_DESCRIPTION_HEADER* Table, const CHAR8* Name, UINT64 Value);

// TRUE when TPM_DID_VID names one of the known TCM devices.
BOOLEAN IsTcmDevice();
