// EFI_ACPI_SDT_PROTOCOL (PI specification 1.8, volume 5, "ACPI System Description Table
// Protocol"): lists the installed ACPI tables and walks their AML namespace.
#pragma once

#include "uefi/acpi.h"
#include "uefi/uefi_types.h"

// The tables handed out are plain system description tables.
using EFI_ACPI_SDT_HEADER = EFI_ACPI_DESCRIPTION_HEADER;

// Which ACPI versions a table is meant for; a bit mask.
using EFI_ACPI_TABLE_VERSION = UINT32;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_NONE = 1u << 0;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1u << 1;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1u << 2;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1u << 3;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_4_0 = 1u << 4;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_5_0 = 1u << 5;

using EFI_ACPI_HANDLE = VOID*;

// Kinds of the options GetOption returns for a node of the AML namespace.
using EFI_ACPI_DATA_TYPE = UINT32;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_NONE = 0;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_OPCODE = 1;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_NAME_STRING = 2;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_OP = 3;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_UINT = 4;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_STRING = 5;
inline constexpr EFI_ACPI_DATA_TYPE EFI_ACPI_DATA_TYPE_CHILD = 6;

using EFI_ACPI_NOTIFICATION_FN = EFI_STATUS(EFIAPI*)(EFI_ACPI_SDT_HEADER* Table, EFI_ACPI_TABLE_VERSION Version,
                                                     UINTN TableKey);

struct EFI_ACPI_SDT_PROTOCOL {
  // The ACPI versions the platform supports.
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  // The Index-th installed table; EFI_NOT_FOUND past the last one.
  EFI_STATUS(EFIAPI* GetAcpiTable)(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                   UINTN* TableKey);
  EFI_STATUS(EFIAPI* RegisterNotify)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
  EFI_STATUS(EFIAPI* Open)(VOID* Buffer, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* OpenSdt)(UINTN TableKey, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* Close)(EFI_ACPI_HANDLE Handle);
  EFI_STATUS(EFIAPI* GetChild)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE* Handle);
  EFI_STATUS(EFIAPI* GetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE* DataType, const VOID** Data,
                                UINTN* DataSize);
  EFI_STATUS(EFIAPI* SetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID* Data, UINTN DataSize);
  EFI_STATUS(EFIAPI* FindPath)(EFI_ACPI_HANDLE HandleIn, VOID* AcpiPath, EFI_ACPI_HANDLE* HandleOut);
};
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, RegisterNotify) == 16);
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, OpenSdt) == 32);
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, FindPath) == 72);
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80);

inline constexpr EFI_GUID EFI_ACPI_SDT_PROTOCOL_GUID = {0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};
