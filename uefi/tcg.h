// TCG records: PC Client Platform Firmware Profile event-log entries and the TCG EFI Protocol
// Specification's structures. Byte-exact, packed, little-endian as they sit in memory.
#pragma once

#include "uefi/uefi_types.h"

#pragma pack(push, 1)

inline constexpr UINTN SHA1_DIGEST_SIZE = 20;
inline constexpr UINTN SHA256_DIGEST_SIZE = 32;
inline constexpr UINTN SHA384_DIGEST_SIZE = 48;
inline constexpr UINTN SHA512_DIGEST_SIZE = 64;
inline constexpr UINTN SM3_256_DIGEST_SIZE = 32;

// TCG 1.2 (SHA-1) log entry: the fixed 32-byte header, then EventSize bytes of event data.
struct TCG_PCR_EVENT_HDR {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[SHA1_DIGEST_SIZE];
  UINT32 EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT_HDR) == 32);
static_assert(offsetof(TCG_PCR_EVENT_HDR, EventSize) == 28);

// Crypto-agile log entry (TCG_PCR_EVENT2): PCRIndex, EventType, then a compact digest list
// (UINT32 count, count x {UINT16 algorithm, digest}), then UINT32 EventSize and the data.
// Its size varies with the banks, so it is handled through byte offsets, not a struct.
inline constexpr UINTN TCG_PCR_EVENT2_FIXED_PREFIX = 8;  // PCRIndex + EventType

// Specification-identifier event data ("Spec ID Event03"), the first entry of a crypto-agile log.
struct TCG_EfiSpecIdEventHeader {
  UINT8 signature[16];
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
  // followed by numberOfAlgorithms x TCG_EfiSpecIdEventAlgorithmSize, UINT8 vendorInfoSize, vendorInfo
};
static_assert(sizeof(TCG_EfiSpecIdEventHeader) == 28);

struct TCG_EfiSpecIdEventAlgorithmSize {
  UINT16 algorithmId;
  UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);

inline constexpr char TCG_SPEC_ID_EVENT03_SIGNATURE[16] = "Spec ID Event03";
inline constexpr char TCG_SPEC_ID_EVENT00_SIGNATURE[16] = "Spec ID Event00";

// EFI_TCG2_FINAL_EVENTS_TABLE: header of the final-events configuration table.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  // followed by the events, in the log's format
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
inline constexpr UINT64 EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;

// EFI_TCG2_EVENT: the argument of HashLogExtendEvent.
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  // followed by the event data
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// EFI_IMAGE_LOAD_EVENT (PFP): data of the image measurement events.
struct EFI_IMAGE_LOAD_EVENT {
  EFI_PHYSICAL_ADDRESS ImageLocationInMemory;
  UINT64 ImageLengthInMemory;
  UINT64 ImageLinkTimeAddress;
  UINT64 LengthOfDevicePath;
  // followed by the device path
};
static_assert(sizeof(EFI_IMAGE_LOAD_EVENT) == 32);

// UEFI_VARIABLE_DATA (PFP): data of variable and variable-authority events.
struct UEFI_VARIABLE_DATA {
  EFI_GUID VariableName;
  UINT64 UnicodeNameLength;
  UINT64 VariableDataLength;
  // followed by the UCS-2 name (no terminator) and the variable data
};
static_assert(sizeof(UEFI_VARIABLE_DATA) == 32);

#pragma pack(pop)

// EFI_TCG2_BOOT_SERVICE_CAPABILITY (TCG EFI Protocol Specification): naturally aligned, 36 bytes;
// the 1.0 form ends after ManufacturerID (28 bytes).
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPcrBanks;
  UINT32 ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);
inline constexpr UINT8 EFI_TCG2_CAPABILITY_SIZE_1_0 = 28;
inline constexpr UINT8 EFI_TCG2_CAPABILITY_SIZE_1_1 = 36;

using EFI_TCG2_EVENT_LOG_BITMAP = UINT32;
using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
using EFI_TCG2_EVENT_ALGORITHM_BITMAP = UINT32;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

// TCG PC Client Platform Firmware Profile event types.
inline constexpr UINT32 EV_PREBOOT_CERT = 0x00000000;
inline constexpr UINT32 EV_POST_CODE = 0x00000001;
inline constexpr UINT32 EV_NO_ACTION = 0x00000003;
inline constexpr UINT32 EV_SEPARATOR = 0x00000004;
inline constexpr UINT32 EV_ACTION = 0x00000005;
inline constexpr UINT32 EV_S_CRTM_CONTENTS = 0x00000007;
inline constexpr UINT32 EV_S_CRTM_VERSION = 0x00000008;
inline constexpr UINT32 EV_CPU_MICROCODE = 0x00000009;
inline constexpr UINT32 EV_EFI_EVENT_BASE = 0x80000000;
inline constexpr UINT32 EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001;
inline constexpr UINT32 EV_EFI_VARIABLE_BOOT = 0x80000002;
inline constexpr UINT32 EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003;
inline constexpr UINT32 EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004;
inline constexpr UINT32 EV_EFI_RUNTIME_SERVICES_DRIVER = 0x80000005;
inline constexpr UINT32 EV_EFI_GPT_EVENT = 0x80000006;
inline constexpr UINT32 EV_EFI_ACTION = 0x80000007;
inline constexpr UINT32 EV_EFI_PLATFORM_FIRMWARE_BLOB = 0x80000008;
inline constexpr UINT32 EV_EFI_HANDOFF_TABLES = 0x80000009;
inline constexpr UINT32 EV_EFI_VARIABLE_AUTHORITY = 0x800000E0;

// TPM 2.0 algorithm identifiers (TCG Algorithm Registry).
inline constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
inline constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
inline constexpr UINT16 TPM_ALG_SHA384 = 0x000C;
inline constexpr UINT16 TPM_ALG_SHA512 = 0x000D;
inline constexpr UINT16 TPM_ALG_NULL = 0x0010;
inline constexpr UINT16 TPM_ALG_SM3_256 = 0x0012;

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};
