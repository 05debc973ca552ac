// Status codes (PI specification 1.8, volume 3, chapter 6) and EFI_STATUS_CODE_RUNTIME_PROTOCOL
// (volume 2), the receiver of the codes that DXE drivers report.
#pragma once

#include "uefi/uefi_types.h"

// Type: the kind in the low byte; for errors, the severity in the top byte.
using EFI_STATUS_CODE_TYPE = UINT32;
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_SEVERITY_MASK = 0xFF000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNCONTAINED = 0xA0000000;

// Value: class in bits 31..24, subclass in 23..16, operation in 15..0. Operations from 0x8000
// up are left to the platform and its drivers.
using EFI_STATUS_CODE_VALUE = UINT32;
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_CLASS_MASK = 0xFF000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_SUBCLASS_MASK = 0x00FF0000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_OPERATION_MASK = 0x0000FFFF;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE = 0x03000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = EFI_SOFTWARE | 0x00050000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_OEM_SPECIFIC = 0x00008000;

// Header of the extended data that may accompany a code; Size bytes of data of the kind named by
// Type follow the HeaderSize-byte header.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
};
static_assert(sizeof(EFI_STATUS_CODE_RUNTIME_PROTOCOL) == 8);

inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
