// TCG2_DRIVER_STATE: the one record holding all global state of the driver. It lives as long as
// the image; every field starts at zero except the four caches, which start at all ones.
#pragma once

#include "uefi/system_table.h"
#include "uefi/tcg.h"
#include "uefi/uefi_types.h"

struct EFI_TCG2_PROTOCOL;
struct TCG2_LOG_EXTEND_PROTOCOL;
struct TPM_DEVICE_INFO_PROTOCOL;
struct EFI_STATUS_CODE_RUNTIME_PROTOCOL;

inline constexpr UINT32 STATE_CACHE_UNSET = 0xFFFFFFFF;

// Status-code reporting is off as delivered; a build setting can load the switch as on.
#ifndef TCG2_STATUS_CODE_ENABLED
#define TCG2_STATUS_CODE_ENABLED 0
#endif
inline constexpr UINTN AUTHORITY_DIGEST_SLOTS = 5;

struct TCG2_DRIVER_STATE {
  // Firmware handles, written once by the entry point.
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;

  // Platform description.
  UINT8* TpmHobData = nullptr;
  UINT32 HobWord1 = 0;
  UINT32 HobWord2 = 0;
  TPM_DEVICE_INFO_PROTOCOL* DeviceInfoProtocol = nullptr;

  // PCR banks.
  UINT32 ActivePcrBanks = 0;
  UINT32 SupportedPcrBanks = 0;
  UINT32 NumberOfPcrBanks = 0;
  // The TPM did not say which banks it has: nothing the driver extends can be trusted.
  BOOLEAN PcrBanksUnknown = FALSE;

  // Event log.
  UINT8* LogArea = nullptr;
  UINT8* Log12Area = nullptr;
  EFI_TCG2_FINAL_EVENTS_TABLE* FinalEventsTable = nullptr;
  UINT8* LogNext = nullptr;
  UINT8* LastEntry = nullptr;
  UINT8* FinalEventsNext = nullptr;
  BOOLEAN LogFull = FALSE;
  UINT32 LogPcrBanks = 0;
  INT32 CachedTpmType = -1;
  UINT32 CachedManufacturerId = STATE_CACHE_UNSET;
  UINT32 CachedMaxCommandSize = STATE_CACHE_UNSET;
  UINT32 CachedMaxResponseSize = STATE_CACHE_UNSET;

  // CRB transport: [CrbBufferRegionStart, CrbBufferRegionEnd) is memory that the memory map typed
  // reserved or MMIO when a TPM buffer outside the register window was checked against it; later
  // buffers inside it are accepted without fetching the map again. Empty when End is 0.
  UINT64 CrbBufferRegionStart = 0;
  UINT64 CrbBufferRegionEnd = 0;

  // Events and boot phase.
  EFI_EVENT ResetSystemEvent = nullptr;
  EFI_EVENT ResetArchEvent = nullptr;
  VOID* ResetArchRegistration = nullptr;
  EFI_EVENT AcpiTableEvent = nullptr;
  BOOLEAN ReadyToBootSignalled = FALSE;

  // Cached interfaces of the driver's own protocols.
  EFI_TCG2_PROTOCOL* Tcg2Protocol = nullptr;
  TCG2_LOG_EXTEND_PROTOCOL* LogExtendProtocol = nullptr;

  // Secure-boot authority entries already measured in this boot (SHA-1 digests).
  UINT8 AuthorityDigests[AUTHORITY_DIGEST_SLOTS][SHA1_DIGEST_SIZE] = {};
  UINT8 ZeroDigest[SHA1_DIGEST_SIZE] = {};
  BOOLEAN AuthorityDigestsReady = FALSE;

  // Status codes, driver binding and ACPI.
  BOOLEAN StatusCodeEnabled = TCG2_STATUS_CODE_ENABLED;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCodeProtocol = nullptr;
  BOOLEAN BindingProbed = FALSE;
  BOOLEAN BindingForced = FALSE;
  UINT64 CachedDsdt = 0;
  UINT64 CachedXDsdt = 0;
};

extern constinit TCG2_DRIVER_STATE DriverState;
