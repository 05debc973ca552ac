// Status-code reporting of the driver, gated by StatusCodeEnabled. Callers never examine the
// result.
#pragma once

#include "uefi/status_code.h"
#include "uefi/uefi_types.h"

inline constexpr UINT32 STATUS_TYPE_PROGRESS = 0x00000001;     // EFI_PROGRESS_CODE
inline constexpr UINT32 STATUS_TYPE_ERROR_MINOR = 0x40000002;  // EFI_ERROR_CODE | EFI_ERROR_MINOR
inline constexpr UINT32 STATUS_TYPE_ERROR_MAJOR = 0x80000002;  // EFI_ERROR_CODE | EFI_ERROR_MAJOR

// The driver's status-code values: software class, DXE boot-service driver subclass, operations
// from 0x8A02 up.
inline constexpr UINT32 STATUS_TPM_NOT_PRESENT = 0x03058A02;
inline constexpr UINT32 STATUS_TPM_START_FAILED = 0x03058A04;
inline constexpr UINT32 STATUS_PCR_ALLOCATE_SHA1_FAILED = 0x03058A05;
inline constexpr UINT32 STATUS_PCR_ALLOCATE_SHA256_FAILED = 0x03058A06;
inline constexpr UINT32 STATUS_PCR_ALLOCATE_SHA384_FAILED = 0x03058A07;
inline constexpr UINT32 STATUS_PCR_ALLOCATE_SHA512_FAILED = 0x03058A08;
inline constexpr UINT32 STATUS_PCR_ALLOCATE_SM3_FAILED = 0x03058A09;
inline constexpr UINT32 STATUS_GET_CAPABILITY = 0x03058A12;
inline constexpr UINT32 STATUS_HASH_LOG_EXTEND_INVALID = 0x03058A13;
inline constexpr UINT32 STATUS_AUTHORITY_MEASURED = 0x03058A16;
inline constexpr UINT32 STATUS_IMAGE_MEASURED = 0x03058A18;
inline constexpr UINT32 STATUS_MEMORY_CLEAR_FAILED = 0x03058A18;
inline constexpr UINT32 STATUS_TPM_COMMAND_FAILED = 0x03058A19;
inline constexpr UINT32 STATUS_GET_CAPABILITY_ENTERED = 0x03058A26;
inline constexpr UINT32 STATUS_HASH_LOG_EXTEND_ENTERED = 0x03058A27;
inline constexpr UINT32 STATUS_SET_ACTIVE_PCR_BANKS_ENTERED = 0x03058A28;
inline constexpr UINT32 STATUS_MEMORY_CLEARED = 0x03058A29;
// One of the driver's own variables existed with attributes firmware never gives it, and was
// deleted (an error code of the driver's own, beside the codes above).
inline constexpr UINT32 STATUS_FOREIGN_VARIABLE_DELETED = 0x03058A2A;
// The active PCR banks could not be learned; the static PCRs were capped.
inline constexpr UINT32 STATUS_PCR_BANKS_UNKNOWN = 0x03058A2B;

// Caller identity named by every report of the driver.
inline constexpr EFI_GUID TCG2_DRIVER_CALLER_ID = {0x39045756, 0xFCA3, 0x49BD, {0x8D, 0xAE, 0xC7, 0xBA, 0xE8, 0x38, 0x9A, 0xFF}};

// Largest extended data that fits the stack buffer used when pool memory cannot be.
inline constexpr UINTN STATUS_STACK_BUFFER_SIZE = 512;
inline constexpr UINTN STATUS_DATA_HEADER_SIZE = sizeof(EFI_STATUS_CODE_DATA);
inline constexpr UINTN STATUS_STACK_DATA_MAX = STATUS_STACK_BUFFER_SIZE - STATUS_DATA_HEADER_SIZE;

EFI_STATUS ReportDriverStatus(UINT32 Type, UINT32 Value);
EFI_STATUS ReportDriverStatusWithData(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId,
                                      const EFI_GUID* DataType, const VOID* Data, UINT64 DataSize);
EFI_STATUS SendStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId,
                          EFI_STATUS_CODE_DATA* Data);
