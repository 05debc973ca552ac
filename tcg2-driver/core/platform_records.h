// Records through which the platform describes the TPM to the driver. All integers are
// little-endian and unaligned; the driver reads and writes only the fields named here.
#pragma once

#include "uefi/uefi_types.h"

#pragma pack(push, 1)

// TPM_DEVICE_INFO: the 27-byte device-information record.
struct TPM_DEVICE_INFO {
  UINT8 TpmSupport;      // 0: the driver stays inactive
  UINT8 Reserved1[4];
  UINT8 TpmType;         // 1: SHA-1-only mode; 2: crypto-agile mode
  UINT8 TpmEnabled;      // 0: no TPM is reported
  UINT8 Byte7;           // cleared at the end of start-up
  UINT8 Reserved8[3];
  UINT8 Byte11;          // set to 1 at the end of start-up
  UINT8 Byte12;          // cleared at the end of start-up
  UINT8 Reserved13[5];
  UINT8 TpmPresent;      // written: 1 when the TPM was found
  UINT8 Reserved19[3];
  UINT8 InterfaceType;   // written: copy of the TPM information HOB's interface byte
  UINT32 PcrBanks;       // read as the requested banks, written as the active banks
};
static_assert(sizeof(TPM_DEVICE_INFO) == 27);
static_assert(offsetof(TPM_DEVICE_INFO, TpmType) == 5);
static_assert(offsetof(TPM_DEVICE_INFO, TpmEnabled) == 6);
static_assert(offsetof(TPM_DEVICE_INFO, Byte7) == 7);
static_assert(offsetof(TPM_DEVICE_INFO, Byte11) == 11);
static_assert(offsetof(TPM_DEVICE_INFO, Byte12) == 12);
static_assert(offsetof(TPM_DEVICE_INFO, TpmPresent) == 18);
static_assert(offsetof(TPM_DEVICE_INFO, InterfaceType) == 22);
static_assert(offsetof(TPM_DEVICE_INFO, PcrBanks) == 23);

struct TPM_DEVICE_INFO_PROTOCOL;
using TPM_UPDATE_DEVICE_INFO = EFI_STATUS(EFIAPI*)(TPM_DEVICE_INFO* DeviceInfo, BOOLEAN TpmFound);

// Interface byte 0 is unused; the record sits at bytes 1 to 27; the update operation at 32.
struct TPM_DEVICE_INFO_PROTOCOL {
  UINT8 Unused;
  TPM_DEVICE_INFO Info;
  UINT8 Reserved[4];
  TPM_UPDATE_DEVICE_INFO UpdateDeviceInfo;
};
static_assert(offsetof(TPM_DEVICE_INFO_PROTOCOL, Info) == 1);
static_assert(offsetof(TPM_DEVICE_INFO_PROTOCOL, UpdateDeviceInfo) == 32);

// TPM information HOB data.
struct TPM_INFO_HOB {
  UINT8 Present;        // 1: a TPM is present
  UINT8 InterfaceType;  // 1: FIFO interface; anything else: CRB interface
  UINT8 Reserved;
  UINT32 HobWord1;
  UINT32 HobWord2;
};
static_assert(sizeof(TPM_INFO_HOB) == 11);
static_assert(offsetof(TPM_INFO_HOB, HobWord1) == 3);
static_assert(offsetof(TPM_INFO_HOB, HobWord2) == 7);

// Pre-DXE event log HOB data: a 40-byte header, then LogLength bytes of events.
struct PEI_EVENT_LOG_HOB {
  UINT32 AreaLength;
  UINT32 LogLength;
  UINT8 Reserved[32];
};
static_assert(sizeof(PEI_EVENT_LOG_HOB) == 40);

// Configuration table naming the "db" entry that authorised the image being loaded.
struct IMAGE_AUTHORITY_LOCATION {
  UINT32 Offset;
  UINT32 Size;  // 0: none
};
static_assert(sizeof(IMAGE_AUTHORITY_LOCATION) == 8);

#pragma pack(pop)

struct TPM_SHUTDOWN_HOOK_PROTOCOL {
  EFI_STATUS(EFIAPI* ShutdownTpm)();
};

inline constexpr UINT8 TPM_INTERFACE_FIFO = 1;
inline constexpr UINT8 TPM_TYPE_SHA1_ONLY = 1;
inline constexpr UINT8 TPM_TYPE_CRYPTO_AGILE = 2;

inline constexpr EFI_GUID TPM_DEVICE_INFO_PROTOCOL_GUID = {0xBB6CBEFF, 0xE072, 0x40D2, {0xA6, 0xEB, 0xBA, 0xB7, 0x5B, 0xDE, 0x87, 0xE7}};
inline constexpr EFI_GUID TPM_INFO_HOB_GUID = {0x7CEA4F7E, 0x2052, 0x46ED, {0xBE, 0xFD, 0xE2, 0x2A, 0x44, 0xDC, 0x65, 0xE7}};
inline constexpr EFI_GUID PEI_EVENT_LOG_HOB_GUID = {0x711E7D64, 0x1131, 0x494B, {0xA2, 0xD1, 0x84, 0x80, 0x6C, 0xD7, 0x2D, 0x53}};
inline constexpr EFI_GUID IMAGE_AUTHORITY_LOCATION_GUID = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};
inline constexpr EFI_GUID TPM_SHUTDOWN_HOOK_PROTOCOL_GUID = {0x48E40CAD, 0xA6D2, 0x4756, {0x8A, 0xEB, 0x81, 0xF4, 0x68, 0xD4, 0xA8, 0x56}};
