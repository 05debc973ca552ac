// Base data types of the UEFI specification (2.10, section 2.3.1) for x86-64.
// Header-only; usable in freestanding image builds and in host builds alike.
#pragma once

// The compiler's own freestanding headers; no C library is involved.
#include <stddef.h>
#include <stdint.h>

// Every function reached through a firmware table uses the Microsoft x64 convention,
// on the host as well, so that host-built drivers and loaded images share one set of tables.
#define EFIAPI __attribute__((ms_abi))

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID*;
using EFI_EVENT = VOID*;
using EFI_TPL = UINTN;
using EFI_LBA = UINT64;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// BOOLEAN is a byte, not C++ bool. A byte holding 2 equals neither TRUE nor FALSE, so only a
// comparison against FALSE reads every nonzero value as true.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// The fields take 4+2+2+8 = 16 bytes with no padding, and the static_assert below pins that size.
// Data1 to Data3 are stored in host little-endian order, so their bytes in memory run opposite to
// the text form; Data4 keeps text order.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// 16-byte comparison without a library call.
constexpr bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b) {
  // Compares field by field instead of calling memcmp, which keeps it usable in constexpr code and
  // free of the C library. It returns false at the first mismatch and true only when all sixteen
  // bytes agree.
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// Status codes (UEFI 2.10 appendix D); the error bit is bit 63.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
// Sets bit 63 on the code, so EncodeError(14) is 0x800000000000000E (EFI_NOT_FOUND). A code that
// already has bit 63 set comes out unchanged.
constexpr EFI_STATUS EncodeError(UINTN code) { return EFI_ERROR_BIT | code; }
// A warning is the bare code with bit 63 clear, so EFI_ERROR reports it as a non-error.
constexpr EFI_STATUS EncodeWarning(UINTN code) { return code; }
// Tests only bit 63. PI errors such as 0xA000000000000002 therefore count as errors, while
// EFI_SUCCESS and every warning do not.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
// PI specification: the high bit pair 10b marks PI-defined errors.
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ULL;
// Warnings reuse the small numbers that errors also use. Only bit 63 separates
// EFI_WARN_BUFFER_TOO_SMALL (4) from EFI_BAD_BUFFER_SIZE (0x8000000000000004).
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = EncodeWarning(1);
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = EncodeWarning(2);
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = EncodeWarning(3);
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = EncodeWarning(4);

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Memory types (UEFI 2.10 section 7.2).
enum EFI_MEMORY_TYPE : UINT32 {
  // The values cross firmware tables as UINT32, so each enumerator keeps the number the
  // specification gives it. Renumbering any of them changes what callers on the other side read.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // One past the last real type, so it can serve as an exclusive bound.
  EfiMaxMemoryType = 16,
};

// Selects how AllocatePages reads the address passed in: ignored, used as an upper limit, or used
// as the exact address.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

// EFI_PAGE_SHIFT must stay log2 of EFI_PAGE_SIZE: 1 << 12 = 4096. EFI_SIZE_TO_PAGES relies on both
// values agreeing.
inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) {
  // Rounds up to whole pages: the full pages from the shift, plus one when any of the low 12 bits
  // remain. So 4096 gives 1, 4097 gives 2, and 0 gives 0.
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0);
}
